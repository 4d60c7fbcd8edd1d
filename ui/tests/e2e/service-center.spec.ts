import { test, expect } from './fixtures'
import { CONNECTED, SERVICE } from './data'

const SSH = {
  ...SERVICE,
  serviceId: 'ssh',
  serviceName: '跳板机',
  accessMode: 'rdp',
  description: '',
  endpoints: ['172.23.0.9:3389'],
  updatedAt: new Date(2026, 0, 5, 8, 3, 9).getTime(),
}

test.describe('service centre', () => {
  test('while not connected it explains and refreshes nothing', async ({ host, page }) => {
    await host.open('/service-center', { state: { deviceName: 'x' } })
    await expect(page.getByText('当前未连接节点')).toBeVisible()
    await page.getByRole('button', { name: '刷新' }).click()
    await expect(host.toast('请先连接节点，再刷新服务列表')).toBeVisible()
    expect(await host.calls('refresh_service_catalog')).toEqual([])
  })

  test('loads once, then opens an http endpoint and copies another', async ({
    host,
    page,
    context,
  }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'])
    await host.open('/service-center', {
      state: {
        ...CONNECTED,
        publishedServices: [SERVICE, SSH],
        serviceCatalogUpdatedAt: SSH.updatedAt,
      },
      responses: { refresh_service_catalog: { hold: true } },
    })
    await expect(page.getByText('正在获取服务列表...')).toBeVisible()
    await host.release('refresh_service_catalog')
    await expect(page.getByTestId('service-card')).toHaveCount(2)
    await expect(page.getByTestId('catalog-time')).toHaveText('2026/01/05 08:03:09')

    await page.getByTestId('service-card').filter({ hasText: 'NAS 管理页' }).click()
    const dialog = page.getByTestId('service-dialog')
    await expect(dialog).toContainText('HTTP')
    await expect(dialog).toContainText('家里的 NAS')
    await expect(dialog.getByTestId('service-updated')).toHaveText('等待首次刷新')
    await expect(dialog).toContainText('访问地址 2 个')
    await dialog.getByTestId('endpoint-row').nth(1).getByRole('button', { name: '打开' }).click()
    await expect(host.toast('已打开 NAS 管理页 的访问地址')).toBeVisible()
    const [open] = await host.calls('open_external')
    expect(open!.args).toEqual({ url: 'http://172.23.0.9:5001/' })
    await page
      .getByRole('button', { name: '关闭', exact: true })
      .click({ position: { x: 5, y: 5 } })
    await expect(dialog).toBeHidden()

    await page.getByTestId('service-card').filter({ hasText: '跳板机' }).click()
    await expect(dialog).toContainText('RDP')
    await expect(dialog).toContainText('未提供服务说明')
    await dialog.getByRole('button', { name: '复制地址' }).click()
    await expect(host.toast('已复制 跳板机 的访问地址')).toBeVisible()
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('172.23.0.9:3389')
    expect(await host.calls('open_external')).toHaveLength(1)

    // The service leaves the catalog: its dialog closes.
    await host.setState({ publishedServices: [SERVICE] })
    await expect(dialog).toBeHidden()
  })

  test('an address the desktop could not open is reported, never announced as opened', async ({
    host,
    page,
  }) => {
    await host.open('/service-center', {
      state: { ...CONNECTED, publishedServices: [SERVICE] },
      responses: {
        open_external: { value: { success: false, error: 'no method available for opening it' } },
      },
    })
    await page.getByTestId('service-card').click()
    await page.getByTestId('endpoint-row').first().getByRole('button', { name: '打开' }).click()
    await expect(host.toast('no method available for opening it')).toBeVisible()
    await expect(host.toast('已打开 NAS 管理页 的访问地址')).toHaveCount(0)
  })

  test('an http service only opens http(s) addresses; others are copied', async ({
    host,
    page,
    context,
  }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'])
    const odd = { ...SERVICE, endpoints: ['http://172.23.0.9:5000/', 'file:///etc/passwd'] }
    await host.open('/service-center', { state: { ...CONNECTED, publishedServices: [odd] } })
    await page.getByTestId('service-card').click()
    const rows = page.getByTestId('endpoint-row')
    await expect(rows.nth(0).getByRole('button')).toHaveText('打开')
    await expect(rows.nth(1).getByRole('button')).toHaveText('复制地址')
    await rows.nth(1).getByRole('button').click()
    await expect(host.toast('已复制 NAS 管理页 的访问地址')).toBeVisible()
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('file:///etc/passwd')
    expect(await host.calls('open_external')).toEqual([])
  })

  test('a catalog error offers a manual refresh that reports its outcome', async ({
    host,
    page,
  }) => {
    await host.open('/service-center', {
      state: { ...CONNECTED, serviceCatalogError: 'brantix unreachable' },
      responses: {
        refresh_service_catalog: [
          { value: { success: true, services: [] } },
          { value: { success: false, services: [] } },
          { value: { success: true, services: [] }, state: { serviceCatalogError: null } },
        ],
      },
    })
    await expect(page.getByTestId('catalog-error')).toHaveText('brantix unreachable')
    await page.getByRole('button', { name: '重新刷新' }).click()
    await expect(host.toast('刷新服务列表失败')).toBeVisible()
    await page.getByRole('button', { name: '重新刷新' }).click()
    await expect(host.toast('服务列表已刷新')).toBeVisible()
    await expect(page.getByText('暂无在线服务')).toBeVisible()
  })

  test('refreshes by itself every 15 s without toasts', async ({ host, page }) => {
    await host.freezeClock()
    await host.open('/service-center', {
      state: CONNECTED,
      responses: { refresh_service_catalog: { error: 'timeout' } },
    })
    await host.waitForCalls('refresh_service_catalog')
    await page.clock.runFor(15_100)
    await host.waitForCalls('refresh_service_catalog', 2)
    await expect(page.locator('.Vue-Toastification__toast')).toHaveCount(0)
  })
})
