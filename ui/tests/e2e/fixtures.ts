import { test as base, expect, type Page } from '@playwright/test'
import { installDouble, type DoubleSetup, type RecordedCall, type Spec } from './double'

type Double = {
  calls: RecordedCall[]
  settings: Record<string, unknown>
  state: Record<string, unknown>
  emit(event: string, payload: unknown): void
  setState(partial: Record<string, unknown>): void
  respond(name: string, specs: Spec | Spec[]): void
  release(name: string, spec?: Spec): void
  heldCount(name: string): number
  listenerCount(event: string): number
}
type W = Window & { __double: Double }

/** The test's handle on the transport double inside the page. */
export class Host {
  /** Texts of alert/confirm dialogs: page scripts must never open one. */
  readonly dialogs: string[] = []

  constructor(readonly page: Page) {
    page.on('dialog', (dialog) => {
      this.dialogs.push(dialog.message())
      void dialog.dismiss()
    })
  }

  async open(path: string, setup: DoubleSetup = {}): Promise<void> {
    await this.page.addInitScript(installDouble, setup)
    await this.page.goto(`./#${path}`)
  }

  async calls(name?: string): Promise<RecordedCall[]> {
    const all = await this.page.evaluate(() => (window as unknown as W).__double.calls)
    return name ? all.filter((c) => c.name === name) : all
  }

  async callNames(): Promise<string[]> {
    return (await this.calls()).map((c) => c.name)
  }

  /** Waits until `name` was called `count` times and returns those calls. */
  async waitForCalls(name: string, count = 1): Promise<RecordedCall[]> {
    await expect.poll(async () => (await this.calls(name)).length).toBeGreaterThanOrEqual(count)
    return this.calls(name)
  }

  settings(): Promise<Record<string, unknown>> {
    return this.page.evaluate(() => (window as unknown as W).__double.settings)
  }

  setState(partial: Record<string, unknown>): Promise<void> {
    return this.page.evaluate((p) => (window as unknown as W).__double.setState(p), partial)
  }

  emit(event: string, payload: unknown = null): Promise<void> {
    return this.page.evaluate(([e, p]) => (window as unknown as W).__double.emit(e as string, p), [
      event,
      payload,
    ] as const)
  }

  respond(name: string, specs: Spec | Spec[]): Promise<void> {
    return this.page.evaluate(([n, s]) => (window as unknown as W).__double.respond(n, s), [
      name,
      specs,
    ] as const)
  }

  async release(name: string, spec?: Spec): Promise<void> {
    await expect
      .poll(() => this.page.evaluate((n) => (window as unknown as W).__double.heldCount(n), name))
      .toBeGreaterThan(0)
    await this.page.evaluate(([n, s]) => (window as unknown as W).__double.release(n, s), [
      name,
      spec,
    ] as const)
  }

  listenerCount(event: string): Promise<number> {
    return this.page.evaluate((e) => (window as unknown as W).__double.listenerCount(e), event)
  }

  /** The toast whose message matches `text`. */
  toast(text: string | RegExp) {
    const body = this.page.locator('.Vue-Toastification__toast-body', { hasText: text })
    return this.page.locator('.Vue-Toastification__toast').filter({ has: body })
  }

  /** Fake timers that move only when the test says so (clock.runFor). */
  async freezeClock(at = new Date('2026-03-02T10:00:00')): Promise<void> {
    // Installed a minute early: the clock runs until it is paused, and a loaded machine can take
    // more than a second between the two calls (pausing in the past is refused).
    await this.page.clock.install({ time: new Date(at.getTime() - 60_000) })
    await this.page.clock.pauseAt(new Date(at.getTime() + 1000))
  }

  route(): string {
    return new URL(this.page.url()).hash.replace(/^#/, '')
  }
}

export const test = base.extend<{ host: Host }>({
  host: async ({ page }, use) => {
    await use(new Host(page))
  },
})

export { expect }
