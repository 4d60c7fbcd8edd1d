import { test, expect, type Host } from './fixtures'
import { CONNECTED, SERVICE, XSS } from './data'

// Texts from peers and servers are shown as text: markup in them shows literally and runs nothing.
const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
const PWN = '<img src=y onerror="window.__pwned=1">'

async function nothingRan(host: Host) {
  const page = host.page
  expect(await page.locator('img').count()).toBe(0)
  expect(
    await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned),
  ).toBeUndefined()
  expect(host.dialogs).toEqual([])
}

test.describe('texts rendered literally', () => {
  test('device, server and peer names, and failure texts', async ({ host, page }) => {
    await host.open('/connected', {
      state: {
        ...CONNECTED,
        deviceName: XSS,
        connectedServerName: PWN,
        servers: [{ server_id: 'x', server_name: XSS }],
        lyrDevices: [{ name: XSS, ip: '172.23.0.7', latency: '5' }],
      },
      responses: { send_tap: { error: PWN } },
    })
    await expect(page.getByTestId('greeting')).toHaveText(new RegExp(`^${escape(XSS)}，`))
    await expect(page.getByTestId('server')).toHaveText(PWN)
    await expect(page.getByTestId('peer-row')).toContainText(XSS)
    await page.getByRole('button', { name: '拍一拍' }).click()
    await expect(host.toast(`拍一拍发送失败：${PWN}`)).toBeVisible()
    await page.getByRole('button', { name: '私信' }).click()
    await expect(page.locator('#private_modal')).toContainText(`发送私信给 ${XSS}`)
    await page.goto('./#/node-selector')
    await expect(page.getByTestId('server-name')).toHaveText(XSS)
    await nothingRan(host)
  })

  test('service names, descriptions, endpoints and catalog errors', async ({ host, page }) => {
    const hostile = {
      ...SERVICE,
      serviceName: XSS,
      description: PWN,
      publisherDeviceName: XSS,
      accessMode: PWN,
      endpoints: [PWN],
    }
    await host.open('/service-center', {
      state: { ...CONNECTED, publishedServices: [hostile] },
    })
    await page.getByTestId('service-card').click()
    const dialog = page.getByTestId('service-dialog')
    await expect(dialog).toContainText(XSS)
    await expect(dialog).toContainText(PWN)
    await expect(dialog).toContainText(PWN.toUpperCase())
    await expect(dialog.getByTestId('endpoint-row')).toContainText(PWN)
    await host.setState({ serviceCatalogError: XSS })
    await expect(page.getByTestId('catalog-error')).toHaveText(XSS)
    await nothingRan(host)
  })
})
