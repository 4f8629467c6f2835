// The window table (native/app.json): the windows the host creates at
// start, with their titles and sizes. A window that the page creates again
// when it is missing takes its title and sizes from the same row, read here
// when the page is built, so the two never differ (but for `qr-pairing`,
// which the popover makes 5 pixels taller on purpose). The windows that fit
// their height to their content take their width or minimum height from
// their row too.

import { app } from '../native/app.json';
import type { WindowOptions } from './shell/window';

/** What a window of the table is created with: its title and sizes (every row has a title, width and height). */
export type TableFrame = Required<Pick<WindowOptions, 'title' | 'width' | 'height'>> & Pick<WindowOptions, 'minWidth' | 'minHeight'>;

/** The title and sizes of the table's window of this label (the minimum size only where the table gives one). */
export function tableFrame(label: string): TableFrame {
  const row = app.windows.find((w) => w.label === label);
  if (!row) throw new Error(`no window labelled ${label} in the window table`);
  const { title, width, height } = row;
  return 'minWidth' in row ? { title, width, height, minWidth: row.minWidth, minHeight: row.minHeight } : { title, width, height };
}
