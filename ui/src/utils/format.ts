// Texts made from times and numbers.

function twoDigits(value: number): string {
  return String(value).padStart(2, '0')
}

export interface Elapsed {
  hours: number
  minutes: number
  seconds: number
  totalSeconds: number
}

/** Whole seconds since `start` (ms since the epoch), split for the connection clock. */
export function elapsedSince(start: number, now: number): Elapsed {
  const totalSeconds = Math.max(0, Math.floor((now - start) / 1000))
  return {
    hours: Math.floor(totalSeconds / 3600),
    minutes: Math.floor((totalSeconds % 3600) / 60),
    seconds: totalSeconds % 60,
    totalSeconds,
  }
}

/** "HH:MM:SS"; hours are not capped, so 100 hours read "100:00:00". */
export function formatDuration(elapsed: Pick<Elapsed, 'hours' | 'minutes' | 'seconds'>): string {
  return [elapsed.hours, elapsed.minutes, elapsed.seconds].map(twoDigits).join(':')
}

/** The header's greeting for a local hour (0 to 23). */
export function greetingFor(hour: number): string {
  if (hour < 5) return '，夜深了，早点休息'
  if (hour < 9) return '，早上好'
  if (hour < 12) return '，上午好'
  if (hour < 18) return '，下午好'
  return '，晚上好'
}

/** A catalog time in the zh-CN locale, or the waiting text when there is none yet. */
export function formatCatalogTime(ms: number | null | undefined): string {
  if (!ms) return '等待首次刷新'
  return new Date(ms).toLocaleString('zh-CN', {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hour12: false,
  })
}

const ACCESS_MODE_LABELS: Record<string, string> = {
  http: 'HTTP',
  https: 'HTTPS',
  ssh: 'SSH',
  tcp: 'TCP',
  udp: 'UDP',
  custom: '自定义',
}

export function accessModeLabel(mode: string): string {
  return ACCESS_MODE_LABELS[mode] ?? mode.toUpperCase()
}

/**
 * Whether an endpoint is opened in the browser rather than copied. Endpoints come from other
 * devices and the system opener hands any scheme to its handler, so only a well-formed http(s)
 * URL of an http(s) service is opened; anything else can still be copied.
 */
export function opensInBrowser(mode: string, endpoint: string): boolean {
  if (mode !== 'http' && mode !== 'https') return false
  try {
    const url = new URL(endpoint)
    return url.protocol === 'http:' || url.protocol === 'https:'
  } catch {
    return false
  }
}

/** A peer's latency as the engine reports it ("9999" means not measured yet). */
export function peerLatencyText(latency: string): string {
  return latency === '检测中' || latency === '9999' ? '检测中' : `${latency}ms`
}

export type Tone = 'success' | 'warning' | 'error' | 'muted'

/** The node card's latency label. */
export function latencyLabel(
  latency: number | undefined,
  state: string | undefined,
): { text: string; tone: Tone } {
  if (latency === undefined) {
    return { text: state === 'pinging' ? '...' : '-- ms', tone: 'muted' }
  }
  const text = `${latency >= 999 ? '999+' : latency} ms`
  if (latency < 100) return { text, tone: 'success' }
  if (latency < 200) return { text, tone: 'warning' }
  return { text, tone: 'error' }
}
