/**
 * Makes text safe inside HTML text and inside double-quoted attribute values:
 * "&", "<", ">" and '"' are replaced, in that order. The apostrophe is left
 * as it is, so templates always delimit attribute values with double quotes.
 */
export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}
