// Line icons: drawings in a 24 × 24 box, stroked in one colour with round
// ends and joins, no fill, as inline SVG markup. Every window draws its
// icons with `lineIcon`; the drawings that several windows show are here.

export interface LineIconStyle {
  /** The svg element's class; none by default. */
  className?: string;
  /** 2 by default. */
  strokeWidth?: number;
}

/** `body` (shapes in the 24 × 24 box) drawn `size` pixels square in `stroke`; hidden from assistive technology. */
export function lineIcon(size: number, stroke: string, body: string, { className = '', strokeWidth = 2 }: LineIconStyle = {}): string {
  const classAttribute = className ? ` class="${className}"` : '';
  return (
    `<svg${classAttribute} width="${size}" height="${size}" viewBox="0 0 24 24" fill="none" stroke="${stroke}" ` +
    `stroke-width="${strokeWidth}" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`
  );
}

/** The drawings more than one window shows. */
export const DRAWINGS = {
  phone: '<rect x="6" y="2" width="12" height="20" rx="2"/><path d="M11 18h2"/>',
  monitor: '<rect x="2" y="3" width="20" height="14" rx="2"/><path d="M8 21h8M12 17v4"/>',
  globe: '<circle cx="12" cy="12" r="10"/><path d="M2 12h20M12 2a15 15 0 0 1 0 20M12 2a15 15 0 0 0 0 20"/>',
  link: '<path d="M10 13a5 5 0 0 0 7.5.5l3-3a5 5 0 0 0-7-7l-1.7 1.7"/><path d="M14 11a5 5 0 0 0-7.5-.5l-3 3a5 5 0 0 0 7 7l1.7-1.7"/>',
  picture: '<rect x="3" y="3" width="18" height="18" rx="2"/><circle cx="8.5" cy="8.5" r="1.5"/><path d="m21 15-5-5L5 21"/>',
  paperclip: '<path d="m21.4 11-9.2 9.2a6 6 0 0 1-8.5-8.5l9.2-9.2a4 4 0 0 1 5.7 5.7l-9.2 9.2a2 2 0 0 1-2.8-2.8l8.5-8.5"/>',
  refresh: '<path d="M21 12a9 9 0 0 1-15.5 6.2L3 16M3 12a9 9 0 0 1 15.5-6.2L21 8"/><path d="M21 3v5h-5M3 21v-5h5"/>',
} as const;

/** A device type's drawing: a phone for "mobile", a globe for "web", a monitor for "desktop" and anything else. */
export function deviceDrawing(type: string): string {
  if (type === 'mobile') return DRAWINGS.phone;
  if (type === 'web') return DRAWINGS.globe;
  return DRAWINGS.monitor;
}
