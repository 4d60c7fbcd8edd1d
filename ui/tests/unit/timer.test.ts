import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { CountdownTimer, ElapsedTimer, FrameTimer } from '@/utils/timer'

const FRAME_MS = 16

/** A display: animation frames every 16 ms while shown, none while hidden. */
class Display {
  shown = true
  requests = 0
  inFrame = false
  private nextId = 1
  private readonly pending = new Map<number, FrameRequestCallback>()

  install() {
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => {
      this.requests += 1
      this.pending.set(this.nextId, callback)
      return this.nextId++
    })
    vi.stubGlobal('cancelAnimationFrame', (id: number) => this.pending.delete(id))
  }

  get waiting(): number {
    return this.pending.size
  }

  /** Lets `ms` pass, drawing a frame at every 16 ms step while shown. */
  run(ms: number) {
    for (let left = ms; left > 0; left -= FRAME_MS) {
      vi.advanceTimersByTime(Math.min(FRAME_MS, left))
      if (!this.shown) continue
      const callbacks = [...this.pending.values()]
      this.pending.clear()
      this.inFrame = true
      for (const callback of callbacks) callback(Date.now())
      this.inFrame = false
    }
  }
}

let display: Display

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 })
  display = new Display()
  display.install()
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

/** A running timer that records when (ms since its start) and where its callback ran. */
function recordingTimer(interval: number) {
  const calls: { at: number; onFrame: boolean }[] = []
  const started = Date.now()
  const timer = new FrameTimer(
    () => calls.push({ at: Date.now() - started, onFrame: display.inFrame }),
    interval,
  )
  timer.start()
  return { timer, calls }
}

const gaps = (calls: { at: number }[]) => calls.slice(1).map((c, i) => c.at - calls[i].at)

describe('FrameTimer while the window is shown', () => {
  it.each([100, 1000])('ticks on frames once every %i ms interval has passed', (interval) => {
    const { calls } = recordingTimer(interval)
    display.run(interval * 10)
    expect(calls.length).toBeGreaterThanOrEqual(9)
    expect(calls.length).toBeLessThanOrEqual(10)
    expect(calls.every((c) => c.onFrame)).toBe(true)
    expect(calls[0].at).toBeGreaterThanOrEqual(interval)
    for (const gap of gaps(calls)) {
      expect(gap).toBeGreaterThanOrEqual(interval)
      expect(gap).toBeLessThan(interval + 2 * FRAME_MS)
    }
  })

  it.each([100, 1000])('asks for no frame until a tick is due (%i ms)', (interval) => {
    const { calls } = recordingTimer(interval)
    display.run(interval - FRAME_MS)
    expect(display.requests).toBe(0)
    display.run(2 * FRAME_MS)
    expect(display.requests).toBe(1)
    display.run(interval * 20)
    // one frame per tick, not one per frame drawn
    expect(display.requests).toBeLessThanOrEqual(calls.length + 1)
    expect(display.requests).toBeLessThan((interval * 21) / FRAME_MS / 4)
  })
})

describe('FrameTimer while frames stop', () => {
  it('ticks from the backup once 1.5 intervals have passed, with one frame request waiting', () => {
    const { calls } = recordingTimer(100)
    display.shown = false
    display.run(1000)
    expect(calls.length).toBeGreaterThanOrEqual(4)
    expect(calls.every((c) => !c.onFrame)).toBe(true)
    for (const gap of gaps(calls)) expect(gap).toBeGreaterThanOrEqual(150)
    expect(display.requests).toBe(1)
    expect(display.waiting).toBe(1)
  })

  it('goes back to frames when they come again', () => {
    const { calls } = recordingTimer(100)
    display.shown = false
    display.run(500)
    const hidden = calls.length
    display.shown = true
    display.run(1000)
    const after = calls.slice(hidden + 1)
    expect(after.length).toBeGreaterThanOrEqual(8)
    expect(after.every((c) => c.onFrame)).toBe(true)
  })
})

describe('FrameTimer', () => {
  it('logs a throwing callback and keeps ticking', () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    let calls = 0
    const timer = new FrameTimer(() => {
      calls += 1
      throw new Error('boom')
    }, 100)
    timer.start()
    display.run(350)
    expect(calls).toBe(3)
    expect(logged).toHaveBeenCalledWith('Timer callback error:', expect.any(Error))
    timer.stop()
  })

  it('leaves nothing scheduled once stopped, also from inside its callback', () => {
    const { timer } = recordingTimer(100)
    display.run(250)
    timer.stop()
    expect(timer.isRunning).toBe(false)
    expect(timer.startedAt).toBeNull()
    expect(vi.getTimerCount()).toBe(0)
    expect(display.waiting).toBe(0)

    let calls = 0
    const self: FrameTimer = new FrameTimer(() => {
      calls += 1
      self.stop()
    }, 100)
    self.start()
    display.shown = false
    display.run(1000)
    expect(calls).toBe(1)
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('CountdownTimer', () => {
  it.each([
    ['shown', true],
    ['minimised', false],
  ])('counts down whole seconds and completes once (%s)', (_, shown) => {
    const ticks: number[] = []
    const complete = vi.fn()
    const countdown = new CountdownTimer(3, (left) => ticks.push(left), complete)
    display.shown = shown
    countdown.start()
    display.run(5000)
    expect(complete).toHaveBeenCalledTimes(1)
    expect([...new Set(ticks)]).toEqual([3, 2, 1, 0])
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('ElapsedTimer', () => {
  /** Runs an ElapsedTimer whose start point lies `ago` ms back -> its reports. */
  function elapsed(ago: number) {
    const reports: { at: number; total: number; onFrame: boolean; hms: number[] }[] = []
    const started = Date.now()
    const timer = new ElapsedTimer(started - ago, (h, m, s, total) =>
      reports.push({ at: Date.now() - started, total, onFrame: display.inFrame, hms: [h, m, s] }),
    )
    timer.start()
    return { timer, reports }
  }

  it('reports at once, then as each whole second turns, one frame per second', () => {
    const { reports } = elapsed(3_725_300)
    expect(reports[0]).toMatchObject({ at: 0, total: 3725, hms: [1, 2, 5] })
    display.run(10_000)
    const later = reports.slice(1)
    expect(later.map((r) => r.total)).toEqual(Array.from({ length: 10 }, (_, i) => 3726 + i))
    later.forEach((r, i) => {
      expect(r.onFrame).toBe(true)
      expect(r.at).toBeGreaterThanOrEqual(700 + i * 1000)
      expect(r.at).toBeLessThanOrEqual(700 + i * 1000 + FRAME_MS)
    })
    expect(display.requests).toBeLessThanOrEqual(11)
  })

  it('keeps reporting each second while frames stop', () => {
    const { reports } = elapsed(500)
    display.shown = false
    display.run(5_000)
    expect(reports.map((r) => r.total)).toEqual([0, 1, 2, 3, 4, 5])
    expect(reports.slice(1).every((r) => !r.onFrame)).toBe(true)
    expect(display.requests).toBe(1)
  })

  it('follows a new start point at once and turns its seconds from then on', () => {
    const { timer, reports } = elapsed(0)
    display.run(2_500)
    timer.updateStartTime(Date.now() - 60_400)
    expect(reports[reports.length - 1].total).toBe(60)
    const moved = reports.length
    display.run(2_000)
    const after = reports.slice(moved)
    expect(after.map((r) => r.total)).toEqual([61, 62])
    expect(after[0].at - reports[moved - 1].at).toBeGreaterThanOrEqual(600)
    expect(after[0].at - reports[moved - 1].at).toBeLessThanOrEqual(600 + FRAME_MS)
    timer.stop()
    expect(vi.getTimerCount()).toBe(0)
  })
})
