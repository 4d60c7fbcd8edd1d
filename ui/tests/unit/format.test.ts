import { describe, expect, it } from 'vitest'
import {
  accessModeLabel,
  opensInBrowser,
  elapsedSince,
  formatCatalogTime,
  formatDuration,
  greetingFor,
  latencyLabel,
  peerLatencyText,
} from '@/utils/format'

describe('connection duration', () => {
  it.each([
    [0, '00:00:00'],
    [3_725_000, '01:02:05'],
    [100 * 3600 * 1000, '100:00:00'],
    [59_999, '00:00:59'],
    [-5000, '00:00:00'],
  ])('%i ms reads %s', (ms, text) => {
    expect(formatDuration(elapsedSince(1_000_000, 1_000_000 + ms))).toBe(text)
  })
})

describe('greeting', () => {
  it.each([
    [0, '，夜深了，早点休息'],
    [4, '，夜深了，早点休息'],
    [5, '，早上好'],
    [8, '，早上好'],
    [9, '，上午好'],
    [11, '，上午好'],
    [12, '，下午好'],
    [17, '，下午好'],
    [18, '，晚上好'],
    [23, '，晚上好'],
  ])('hour %i', (hour, text) => expect(greetingFor(hour)).toBe(text))
})

describe('catalog time', () => {
  it('waits for the first refresh without a time', () => {
    expect(formatCatalogTime(0)).toBe('等待首次刷新')
    expect(formatCatalogTime(null)).toBe('等待首次刷新')
  })
  it('shows a zh-CN date and 24-hour time with two digits', () => {
    const ms = new Date(2026, 0, 5, 8, 3, 9).getTime()
    expect(formatCatalogTime(ms)).toBe('2026/01/05 08:03:09')
  })
})

describe('labels', () => {
  it.each([
    ['http', 'HTTP'],
    ['https', 'HTTPS'],
    ['ssh', 'SSH'],
    ['tcp', 'TCP'],
    ['udp', 'UDP'],
    ['custom', '自定义'],
    ['rdp', 'RDP'],
  ])('access mode %s', (mode, label) => expect(accessModeLabel(mode)).toBe(label))

  it.each([
    ['9999', '检测中'],
    ['检测中', '检测中'],
    ['35', '35ms'],
    ['0', '0ms'],
  ])('peer latency %s', (latency, text) => expect(peerLatencyText(latency)).toBe(text))

  it.each([
    [42, undefined, '42 ms', 'success'],
    [99, undefined, '99 ms', 'success'],
    [100, undefined, '100 ms', 'warning'],
    [199, undefined, '199 ms', 'warning'],
    [200, undefined, '200 ms', 'error'],
    [999, undefined, '999+ ms', 'error'],
    [undefined, 'pinging', '...', 'muted'],
    [undefined, 'failed', '-- ms', 'muted'],
    [undefined, undefined, '-- ms', 'muted'],
  ])('node latency %s (%s)', (latency, state, text, tone) => {
    expect(latencyLabel(latency, state)).toEqual({ text, tone })
  })

  it.each([
    ['http', 'http://172.23.0.9:5000/', true],
    ['https', 'https://nas.lan/login', true],
    ['http', 'HTTP://172.23.0.9/', true],
    ['ssh', 'http://172.23.0.9/', false],
    ['http', 'file:///etc/passwd', false],
    ['http', 'javascript:alert(1)', false],
    ['https', 'smb://172.23.0.9/share', false],
    ['http', '172.23.0.9:5000', false],
    ['http', '', false],
  ])('endpoint of a %s service %j opens in the browser: %s', (mode, endpoint, opens) => {
    expect(opensInBrowser(mode, endpoint)).toBe(opens)
  })
})
