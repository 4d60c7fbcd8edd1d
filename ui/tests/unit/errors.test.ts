import { describe, expect, it } from 'vitest'
import { describeError, isAbortError, requireSuccess, toRequestError } from '@/utils/errors'

describe('describeError', () => {
  it.each([
    ['an Error', new Error('boom'), 'boom'],
    ['a string', '没有正在运行的内核', '没有正在运行的内核'],
    ['an object with a message', { message: 'from object' }, 'from object'],
    ['an object with a non-string message', { message: 42 }, '未知错误'],
    ['null', null, '未知错误'],
    ['a number', 7, '未知错误'],
  ])('%s', (_name, input, text) => {
    expect(describeError(input)).toBe(text)
  })
})

describe('toRequestError', () => {
  const abort = Object.assign(new Error('The operation was aborted'), { name: 'AbortError' })
  it.each([
    ['an abort', abort, '服务器无响应，请检查网络连接后重试'],
    ['a timeout', { name: 'TimeoutError' }, '服务器无响应，请检查网络连接后重试'],
    ['a JSON syntax error', new SyntaxError('Unexpected token'), '服务器返回了无法识别的数据'],
    ['a command failure text', 'config server unreachable', 'config server unreachable'],
    ['an object with a message', { message: 'bad gateway' }, 'bad gateway'],
    ['anything else', 12, '请求失败'],
  ])('%s', (_name, input, text) => {
    const error = toRequestError(input)
    expect(error).toBeInstanceOf(Error)
    expect(error.message).toBe(text)
  })

  it('passes an Error through unchanged', () => {
    const original = new Error('kept')
    expect(toRequestError(original)).toBe(original)
  })

  it('recognises aborts by name only', () => {
    expect(isAbortError(abort)).toBe(true)
    expect(isAbortError(new Error('AbortError'))).toBe(false)
    expect(isAbortError('AbortError')).toBe(false)
  })
})

describe('requireSuccess', () => {
  it('fails with the answer error, or the fallback when it has none or an empty one', () => {
    expect(() => requireSuccess({ success: false, error: 'no route' }, 'x')).toThrow('no route')
    expect(() => requireSuccess({ success: false }, '发送失败')).toThrow('发送失败')
    expect(() => requireSuccess({ success: false, error: '' }, '发送失败')).toThrow('发送失败')
    expect(requireSuccess({ success: true, ip: '1' }, 'x').ip).toBe('1')
  })
})
