// Page timers. Animation frames keep them smooth while the window is shown; a backup
// interval keeps them going while frames stop (window hidden or minimised).
import { elapsedSince } from './format'

export class FrameTimer {
  private startTime: number | null = null
  private running = false
  private lastCall = 0
  private frame: number | null = null
  private backup: ReturnType<typeof setInterval> | null = null

  constructor(
    private readonly callback: () => void,
    private readonly interval = 1000,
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
    this.frame = requestAnimationFrame(this.onFrame)
    this.backup = setInterval(() => {
      if (Date.now() - this.lastCall >= this.interval * 1.5) this.fire()
    }, this.interval)
  }

  stop(): void {
    this.running = false
    this.startTime = null
    if (this.frame !== null) cancelAnimationFrame(this.frame)
    if (this.backup !== null) clearInterval(this.backup)
    this.frame = null
    this.backup = null
  }

  private readonly onFrame = (): void => {
    if (!this.running) return
    if (Date.now() - this.lastCall >= this.interval) this.fire()
    if (this.running) this.frame = requestAnimationFrame(this.onFrame)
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

/** Reports the time since a start point (a Date or ms since the epoch). */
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
    this.timer = new FrameTimer(() => this.tick(), 100)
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
  }

  private tick(): void {
    const e = elapsedSince(this.base, Date.now())
    this.onUpdate(e.hours, e.minutes, e.seconds, e.totalSeconds)
  }
}
