/**
 * Whether a reply or event payload is a JSON object. A holder takes only
 * objects where it expects a record: a null or a stray value from the native
 * side is treated as a failed query, so one odd answer cannot break a view.
 */
export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
