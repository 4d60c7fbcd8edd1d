// Screenshots of every page at the window's size (1000 × 600), for a person to look at.
import { join } from 'node:path'
import { test, expect } from './fixtures'
import { CONNECTED, SERVERS, SERVICE } from './data'

const out = join(import.meta.dirname, '../../test-output/screens')

const FULL = {
  ...CONNECTED,
  connectedTime: Date.now() - 3_725_000,
  lyrDevices: [
    { name: '书房电脑', ip: '172.23.0.7', latency: '35' },
    { name: '客厅电视', ip: '172.23.0.8', latency: '9999' },
    { name: 'nas', ip: '172.23.0.9', latency: '128' },
  ],
  publishedServices: [
    SERVICE,
    {
      ...SERVICE,
      serviceId: 'ssh',
      serviceName: '跳板机 SSH',
      accessMode: 'ssh',
      endpoints: ['172.23.0.9:22'],
    },
  ],
  serviceCatalogUpdatedAt: Date.now(),
  latestClientVersion: { version: '0.4.0', downloadUrl: 'https://x/y' },
  servers: [
    ...SERVERS,
    { server_id: 's5', server_name: 'Singapore' },
    { server_id: 's6', server_name: '洛杉矶 备用节点' },
  ],
}

const PAGES: [string, string, Record<string, unknown>][] = [
  ['initialize', '/initialize', { responses: { config_get_machine_code_detail: { hold: true } } }],
  ['register', '/register', {}],
  [
    'processing',
    '/processing',
    { state: { deviceName: '安静的白鹭' }, responses: { config_get_all_configs: { hold: true } } },
  ],
  ['require-admin', '/require-admin', {}],
  ['server-error', '/server-error', {}],
  ['node-selector', '/node-selector', { state: FULL }],
  ['connected', '/connected', { state: FULL }],
  ['service-center', '/service-center', { state: FULL }],
  ['settings', '/settings', { state: FULL }],
]

for (const theme of ['light', 'dark']) {
  for (const [name, path, setup] of PAGES) {
    test(`${theme} ${name}`, async ({ host, page }) => {
      await host.open(path, { ...setup, settings: { theme } })
      await expect.poll(() => host.route()).toBe(path)
      await page.evaluate(() => document.fonts.ready)
      await page.waitForTimeout(400)
      await page.screenshot({ path: join(out, `${theme}-${name}.png`) })
    })
  }
}

test('reconnect overlay and update dialog', async ({ host, page }) => {
  await host.open('/connected', { state: FULL })
  await page.getByRole('button', { name: '有可用更新' }).click()
  await page.waitForTimeout(400)
  await page.screenshot({ path: join(out, 'light-update-dialog.png') })
  await page.getByRole('button', { name: '取消' }).click()
  await host.setState({ lyrConnectedStatus: 'connecting' })
  await expect(page.getByTestId('reconnect-overlay')).toBeVisible()
  await page.waitForTimeout(400)
  await page.screenshot({ path: join(out, 'light-reconnect.png') })
})
