// Marks on the page's performance timeline where an image or file transfer
// changes phase: the file read, the encryption, the upload and the records
// on the sending side; the download, the decryption, the content shown and
// the save on the receiving side. A profiler or a benchmark reading the
// timeline (`performance.getEntriesByType('mark')`) sees where the time of a
// transfer goes. Each name holds its latest mark only, so the timeline does
// not grow with the number of transfers.

export const PHASE_MARK_PREFIX = 'zorvu.transfer.';

export type TransferPhaseMark =
  | 'read.start'
  | 'read.end'
  | 'send.start'
  | 'encrypt.start'
  | 'encrypt.end'
  | 'upload.start'
  | 'upload.end'
  | 'record.start'
  | 'record.end'
  | 'receive.start'
  | 'download.start'
  | 'download.end'
  | 'decrypt.end'
  | 'shown'
  | 'save.start'
  | 'save.end';

/** Sets the mark `name`, replacing its last one. Never fails. */
export function markPhase(name: TransferPhaseMark): void {
  const full = PHASE_MARK_PREFIX + name;
  try {
    performance.clearMarks(full);
    performance.mark(full);
  } catch {
    // a timeline that refuses marks only loses the figures
  }
}
