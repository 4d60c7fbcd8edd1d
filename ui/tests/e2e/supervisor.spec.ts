import { test, expect, type Host } from './fixtures'
import { CONNECTED } from './data'

const CONNECTING = { lyrConnectedStatus: 'connecting' }
const GONE = {
  isConnected: false,
  connectedServerId: null,
  connectedServerName: null,
  connectedIp: null,
  lyrConnectedStatus: 'disconnected',
}

async function openConnected(host: Host, setup: Parameters<Host['open']>[1] = {}) {
  await host.freezeClock()
  await host.open('/connected', { ...setup, state: { ...CONNECTED, ...setup.state } })
  await expect(host.page.getByTestId('server')).toHaveText('上海主节点')
}

async function notifications(host: Host) {
  return (await host.calls('show_notification')).map((c) => c.args)
}

test.describe('reconnect supervisor', () => {
  test('an interruption counts down, and a recovery is announced', async ({ host, page }) => {
    await openConnected(host)
    await host.setState(CONNECTING)
    const overlay = page.getByTestId('reconnect-overlay')
    await expect(overlay).toContainText('与服务器意外断开连接，正在自动重连...')
    await expect(overlay).toContainText('剩余时间：30 秒')
    await page.clock.runFor(10_200)
    await expect(overlay).toContainText('剩余时间：20 秒')

    await host.setState({ lyrConnectedStatus: 'connected' })
    await expect(overlay).toBeHidden()
    await expect
      .poll(() => notifications(host))
      .toEqual([
        { title: '连接已断开', body: '与 上海主节点 的连接意外断开，正在尝试重连...' },
        { title: '已重新连接', body: '已重新连接到 上海主节点' },
      ])
    await page.clock.runFor(30_500)
    expect(await host.calls('connect_to_server')).toEqual([])
    expect(await host.calls('stop_lyr')).toEqual([])
  })

  test('a countdown that runs out rebuilds the interrupted connection', async ({ host, page }) => {
    await openConnected(host, {
      responses: {
        connect_to_server: {
          value: { success: true, previousConnectionStopped: true, serverName: '上海主节点' },
          state: { lyrConnectedStatus: 'connected' },
        },
      },
    })
    await host.setState(CONNECTING)
    await expect(page.getByTestId('reconnect-overlay')).toBeVisible()
    // The store's connection fields are cleared meanwhile: the rebuild keeps the saved id.
    await host.setState({ connectedServerId: null, connectedServerName: null })
    await page.clock.runFor(30_500)
    const [call] = await host.waitForCalls('connect_to_server')
    expect(call!.args).toEqual({
      request: { serverId: 's-main', serverName: '上海主节点', deviceName: '安静的白鹭' },
    })
    await expect(host.toast('已重新连接')).toBeVisible()
    await expect(page.getByTestId('reconnect-overlay')).toBeHidden()
    expect(await host.calls('stop_lyr')).toEqual([])
  })

  test('without any server id the engine is stopped at the end', async ({ host, page }) => {
    await openConnected(host, { state: { connectedServerId: null } })
    await host.setState(CONNECTING)
    await page.clock.runFor(30_500)
    await host.waitForCalls('stop_lyr')
    expect(await host.calls('connect_to_server')).toEqual([])
    await expect(host.toast('重连超时，已自动断开')).toBeVisible()
    await expect.poll(() => host.route()).toBe('/node-selector')
  })

  test('"强制断开" stops at once without a rebuild', async ({ host, page }) => {
    await openConnected(host)
    await host.setState(CONNECTING)
    await page.getByRole('button', { name: '强制断开' }).click()
    await host.waitForCalls('stop_lyr')
    await expect(host.toast('重连超时，已自动断开')).toBeVisible()
    await expect.poll(() => host.route()).toBe('/node-selector')
    expect(await host.calls('connect_to_server')).toEqual([])
    await expect
      .poll(() => notifications(host))
      .toContainEqual({
        title: '连接已断开',
        body: '重连失败，请检查网络或节点状态。',
      })
  })

  test('a manual disconnect starts no countdown and no notice', async ({ host, page }) => {
    await openConnected(host, { state: { isManualDisconnect: true } })
    await host.setState(CONNECTING)
    await page.clock.runFor(31_000)
    await expect(page.getByTestId('reconnect-overlay')).toBeHidden()
    await host.setState(GONE)
    await page.clock.runFor(1000)
    expect(await notifications(host)).toEqual([])
    expect(await host.calls('stop_lyr')).toEqual([])
  })

  test('a loss without a countdown is announced and opens the node selector', async ({
    host,
    page,
  }) => {
    await openConnected(host)
    await host.setState(GONE)
    await expect(host.toast('连接已断开')).toBeVisible()
    await expect.poll(() => host.route()).toBe('/node-selector')
    await expect(page.getByRole('heading', { name: '请选择接入节点' })).toBeVisible()
    // The snapshot that reports the loss no longer carries the server's name.
    expect(await notifications(host)).toEqual([
      { title: '连接已断开', body: '与 上海主节点 的连接已断开，请检查网络或节点状态。' },
    ])
  })

  test('with loss notifications off only the toast tells', async ({ host }) => {
    await openConnected(host, { settings: { connectionLostNotificationEnabled: false } })
    await host.setState(CONNECTING)
    await host.setState(GONE)
    await expect(host.toast('连接已断开')).toBeVisible()
    expect(await notifications(host)).toEqual([])
  })

  test('a first connect produces no notice', async ({ host, page }) => {
    await host.freezeClock()
    await host.open('/node-selector', { state: { deviceName: '安静的白鹭' } })
    await expect(page.getByRole('heading', { name: '请选择接入节点' })).toBeVisible()
    await host.setState({ ...CONNECTED, lyrConnectedStatus: 'connecting' })
    await host.setState({ lyrConnectedStatus: 'connected' })
    await page.clock.runFor(1000)
    expect(await notifications(host)).toEqual([])
    await expect(page.locator('.Vue-Toastification__toast')).toHaveCount(0)
  })

  test('after an automatic disconnect whose stop found no engine, a later real loss is still announced', async ({
    host,
    page,
  }) => {
    await openConnected(host, {
      responses: {
        // The rebuild stops the old engine, fails to start a new one, and the state drops.
        connect_to_server: {
          value: { success: false, previousConnectionStopped: true, error: 'start failed' },
          state: GONE,
        },
        stop_lyr: { value: { success: false, error: '没有正在运行的内核' } },
      },
    })
    await host.setState(CONNECTING)
    await page.clock.runFor(30_500)
    await host.waitForCalls('stop_lyr')
    await expect(host.toast('重连超时，已自动断开')).toBeVisible()
    await expect.poll(() => host.route()).toBe('/node-selector')

    // The user connects again; then the connection is really lost.
    await host.setState({ ...CONNECTED, lyrConnectedStatus: 'connecting' })
    await host.setState({ lyrConnectedStatus: 'connected' })
    await page.goto('./#/connected')
    await expect(page.getByTestId('server')).toHaveText('上海主节点')
    await host.setState(GONE)
    await expect(host.toast(/^连接已断开$/)).toBeVisible()
    await expect.poll(() => host.route()).toBe('/node-selector')
    await expect
      .poll(() => notifications(host))
      .toContainEqual({
        title: '连接已断开',
        body: '与 上海主节点 的连接已断开，请检查网络或节点状态。',
      })
  })
})
