// Page timers. A tick is taken on an animation frame, so it lands where the page draws; between
// ticks nothing runs: a timeout waits until the next tick is due and only then asks for one
// frame. While that frame does not come (the window hidden or minimised stops frames), a backup
// timeout ticks once 1.5 intervals have passed since the last tick (and half an interval after
// the tick fell due), and so on until frames come back.
import { elapsedSince } from './format'

/** When the next tick is due (ms since the epoch), given the time of the last one. */
export type NextTick = (lastCall: number) => number

export class FrameTimer {
  private startTime: number | null = null
  private running = false
  private lastCall = 0
  private wake: ReturnType<typeof setTimeout> | null = null
  private frame: number | null = null
  private backup: ReturnType<typeof setTimeout> | null = null

  /** `nextTick` moves the due times (by default one interval after the last tick). */
  constructor(
    private readonly callback: () => void,
    private readonly interval = 1000,
    private readonly nextTick: NextTick = (lastCall) => lastCall + interval,
  ) {}

  get isRunning(): boolean {
    return this.running
  }

  get startedAt(): number | null {
    return this.startTime
  }

  start(): void {
    if (this.running) return
    this.running = true
    this.startTime = Date.now()
    this.lastCall = this.startTime
    this.waitForNextTick()
  }

  stop(): void {
    this.running = false
    this.startTime = null
    if (this.wake !== null) clearTimeout(this.wake)
    if (this.frame !== null) cancelAnimationFrame(this.frame)
    if (this.backup !== null) clearTimeout(this.backup)
    this.wake = null
    this.frame = null
    this.backup = null
  }

  private waitForNextTick(): void {
    this.wake = setTimeout(this.onDue, Math.max(0, this.nextTick(this.lastCall) - Date.now()))
  }

  private readonly onDue = (): void => {
    this.wake = null
    if (!this.running) return
    this.frame = requestAnimationFrame(this.onFrame)
    this.armBackup()
  }

  private readonly onFrame = (): void => {
    this.frame = null
    if (this.backup !== null) clearTimeout(this.backup)
    this.backup = null
    if (!this.running) return
    if (Date.now() >= this.nextTick(this.lastCall)) this.fire()
    if (this.running) this.waitForNextTick()
  }

  /** When a frame has not come in time: 1.5 intervals after the last tick, and at least half an
   * interval after the tick fell due. */
  private backupAt(): number {
    return Math.max(
      this.lastCall + this.interval * 1.5,
      this.nextTick(this.lastCall) + this.interval / 2,
    )
  }

  private armBackup(): void {
    this.backup = setTimeout(this.onBackup, Math.max(0, this.backupAt() - Date.now()))
  }

  private readonly onBackup = (): void => {
    this.backup = null
    if (!this.running) return
    if (Date.now() >= this.backupAt()) this.fire()
    if (this.running) this.armBackup()
  }

  private fire(): void {
    this.lastCall = Date.now()
    try {
      this.callback()
    } catch (error) {
      console.error('Timer callback error:', error)
    }
  }
}

/** Counts whole seconds down from `duration`; completes once, at 0. */
export class CountdownTimer {
  private readonly timer: FrameTimer
  private startTime = 0

  constructor(
    private readonly duration: number,
    private readonly onTick: (remaining: number) => void,
    private readonly onComplete: () => void,
  ) {
    this.timer = new FrameTimer(() => this.tick(), 100)
  }

  start(): void {
    this.startTime = Date.now()
    this.timer.start()
  }

  stop(): void {
    this.timer.stop()
  }

  private tick(): void {
    const elapsed = Math.floor((Date.now() - this.startTime) / 1000)
    const remaining = Math.max(0, this.duration - elapsed)
    this.onTick(remaining)
    if (remaining === 0) {
      this.stop()
      this.onComplete()
    }
  }
}

/**
 * Reports the time since a start point (a Date or ms since the epoch). What it reports changes
 * once a second, so its ticks fall on the whole seconds since the start point: one frame a
 * second, taken as the shown second changes.
 */
export class ElapsedTimer {
  private readonly timer: FrameTimer
  private base: number

  constructor(
    start: Date | number,
    private readonly onUpdate: (
      hours: number,
      minutes: number,
      seconds: number,
      totalSeconds: number,
    ) => void,
  ) {
    this.base = typeof start === 'number' ? start : start.getTime()
    this.timer = new FrameTimer(
      () => this.tick(),
      100,
      (lastCall) => this.base + (Math.floor((lastCall - this.base) / 1000) + 1) * 1000,
    )
  }

  start(): void {
    this.timer.start()
    this.tick()
  }

  stop(): void {
    this.timer.stop()
  }

  updateStartTime(start: Date | number): void {
    this.base = typeof start === 'number' ? start : start.getTime()
    this.tick()
    // The seconds now turn at other moments: wait for the next one of the new start point.
    if (this.timer.isRunning) {
      this.timer.stop()
      this.timer.start()
    }
  }

  private tick(): void {
    const e = elapsedSince(this.base, Date.now())
    this.onUpdate(e.hours, e.minutes, e.seconds, e.totalSeconds)
  }
}
