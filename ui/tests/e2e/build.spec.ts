import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { test, expect } from './fixtures'
import { CONNECTED, SERVICE } from './data'

const dist = join(import.meta.dirname, '../../dist')

test.describe('production build', () => {
  test('is self-contained: relative references, no outside URL in markup or styles', () => {
    const html = readFileSync(join(dist, 'index.html'), 'utf8')
    expect(html).toContain('lang="zh-CN"')
    for (const [, ref] of html.matchAll(/(?:src|href)="([^"]+)"/g)) expect(ref).toMatch(/^\.\//)
    const assets = readdirSync(join(dist, 'assets'))
    for (const file of assets.filter((f) => f.endsWith('.css'))) {
      const css = readFileSync(join(dist, 'assets', file), 'utf8')
      for (const [, url] of css.matchAll(/url\(([^)]+)\)/g)) {
        expect(url, `${file}: ${url}`).not.toMatch(/^["']?(https?:)?\/\//)
      }
    }
    expect(assets.some((f) => /^inter-latin-400-normal-.*\.woff2$/.test(f))).toBe(true)
    expect(assets.some((f) => /^fa-solid-900-.*\.woff2$/.test(f))).toBe(true)
    expect(readdirSync(dist)).toContain('icon.png')
  })

  test('every page loads only from its own origin', async ({ host, page, baseURL }) => {
    const outside: string[] = []
    page.on('request', (r) => {
      if (!r.url().startsWith(baseURL!) && !r.url().startsWith('data:')) outside.push(r.url())
    })
    await host.open('/settings', { state: { ...CONNECTED, publishedServices: [SERVICE] } })
    for (const path of ['/node-selector', '/connected', '/service-center', '/settings']) {
      await page.goto(`./#${path}`)
      await expect(page.getByTestId('version')).toBeVisible()
    }
    await page.goto('./#/initialize')
    await expect(page.getByTestId('server-card').first())
      .toBeVisible({ timeout: 10_000 })
      .catch(() => {})
    await page.evaluate(() => document.fonts.ready)
    expect(outside).toEqual([])
    expect(
      await page.evaluate(() => [...document.fonts].some((f) => f.family.includes('Inter'))),
    ).toBe(true)
  })
})
