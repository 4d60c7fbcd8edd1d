// How failures become the texts the user reads.

function messageOf(value: unknown): string | undefined {
  if (typeof value === 'object' && value !== null && 'message' in value) {
    const message = (value as { message: unknown }).message
    if (typeof message === 'string') return message
  }
  return undefined
}

/** The text shown for a failure of any kind. */
export function describeError(error: unknown): string {
  if (error instanceof Error) return error.message
  if (typeof error === 'string') return error
  return messageOf(error) ?? '未知错误'
}

/** A request the page cancelled or gave up on. */
export function isAbortError(error: unknown): boolean {
  if (typeof error !== 'object' || error === null || !('name' in error)) return false
  const name = (error as { name: unknown }).name
  return name === 'AbortError' || name === 'TimeoutError'
}

/** Normalises a failure of a config-server call into an Error with the user's text. */
export function toRequestError(error: unknown): Error {
  if (isAbortError(error)) return new Error('服务器无响应，请检查网络连接后重试')
  if (error instanceof SyntaxError) return new Error('服务器返回了无法识别的数据')
  if (error instanceof Error) return error
  if (typeof error === 'string') return new Error(error)
  const message = messageOf(error)
  return new Error(message ?? '请求失败')
}

/** Turns an answer with `success` false into a thrown failure. */
export function requireSuccess<T extends { success: boolean; error?: string }>(
  answer: T,
  fallback: string,
): T {
  if (!answer.success) throw new Error(answer.error || fallback)
  return answer
}
