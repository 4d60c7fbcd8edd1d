/**
 * The page's only way to the native side.
 *
 * The native window installs, before any page script runs, an object at
 * `window.__TESSALINE_TRANSPORT__` with three methods:
 *
 *   invoke(name: string, args: Record<string, unknown>): Promise<unknown>
 *     Runs the command `name` with the JSON object `args` (`{}` for a command without
 *     arguments). Resolves with the command's JSON result; rejects with the command's
 *     failure text (a string).
 *
 *   listen(event: string, handler: (payload: unknown) => void): (() => void) | Promise<() => void>
 *     Subscribes to a native event. The handler receives the event's JSON payload (null
 *     when the event has none). Returns the function that ends this subscription, or a
 *     promise of it.
 *
 *   minimise(): void | Promise<void>
 *     Minimises the page's own window.
 *
 * The object is looked up on every call rather than captured at start, so the browser
 * tests can put a recording double in its place and nothing else in the page changes.
 */
import { COMMAND_NAMES, EVENT_NAMES, type CommandName, type EventName } from './names'

export type Unlisten = () => void

export interface Transport {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>
  listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>
  minimise(): void | Promise<void>
}

declare global {
  interface Window {
    __TESSALINE_TRANSPORT__?: Transport
  }
}

const MISSING = 'native transport is not available'

function current(): Transport | undefined {
  return window.__TESSALINE_TRANSPORT__
}

export async function invoke<T = unknown>(
  name: CommandName,
  args: Record<string, unknown> = {},
): Promise<T> {
  if (!COMMAND_NAMES.has(name)) throw new Error(`unknown command ${name}`)
  const transport = current()
  if (!transport) throw new Error(MISSING)
  return (await transport.invoke(name, args)) as T
}

export async function listen(
  event: EventName,
  handler: (payload: unknown) => void,
): Promise<Unlisten> {
  if (!EVENT_NAMES.has(event)) throw new Error(`unknown event ${event}`)
  const transport = current()
  if (!transport) throw new Error(MISSING)
  return await transport.listen(event, handler)
}

export async function minimise(): Promise<void> {
  const transport = current()
  if (!transport) throw new Error(MISSING)
  await transport.minimise()
}
