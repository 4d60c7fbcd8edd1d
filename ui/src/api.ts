// The config-server calls go through here so every failure reads the same way.
import { toRequestError } from '@/utils/errors'

/** Passes the answer through; any failure becomes an Error with the user's text. */
export async function callConfigServer<T>(call: () => Promise<T>): Promise<T> {
  try {
    return await call()
  } catch (error) {
    throw toRequestError(error)
  }
}
