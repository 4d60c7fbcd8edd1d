import { test, expect, type Host } from './fixtures'
import { CONNECTED, SERVERS } from './data'

const DISCONNECTED = { deviceName: '安静的白鹭', servers: SERVERS }

test.describe('node selector', () => {
  test('lists servers in rank order and labels speed-test results', async ({ host, page }) => {
    await host.open('/node-selector', {
      state: DISCONNECTED,
      responses: {
        speed_test_servers: {
          hold: true,
          value: {
            success: true,
            results: [
              { serverId: 's-primary', ping: 42.4 },
              { serverId: 's-main', ping: 1250 },
              { serverId: 's-backup', ping: 150 },
            ],
            totalServers: 3,
            successCount: 3,
            timeoutCount: 0,
            failCount: 0,
          },
        },
      },
    })
    const cards = page.getByTestId('server-card')
    // Primary servers in the page's own locale order, then the backup, then the rest.
    const primaries = await page.evaluate(() =>
      ['HK PRIMARY', '上海主节点'].sort((a, b) => a.localeCompare(b)),
    )
    const SORTED_NAMES = [...primaries, '东京 备用节点', 'Frankfurt']
    await expect(page.getByTestId('server-name')).toHaveText(SORTED_NAMES)
    await expect(cards.first().getByTestId('latency')).toHaveText('-- ms')

    await page.getByRole('button', { name: '测速' }).click()
    await expect(page.getByRole('button', { name: '测速中...' })).toBeDisabled()
    await expect(cards.getByTestId('latency')).toHaveText(['...', '...', '...', '...'])
    await host.release('speed_test_servers')

    const [call] = await host.calls('speed_test_servers')
    const sortedIds = SORTED_NAMES.map((n) => SERVERS.find((s) => s.server_name === n)!.server_id)
    expect(call!.args).toEqual({ request: { serverIds: sortedIds } })

    const latency = (name: string) => cards.filter({ hasText: name }).getByTestId('latency')
    await expect(latency('HK PRIMARY')).toHaveText('42 ms')
    await expect(latency('HK PRIMARY')).toHaveClass(/text-success/)
    await expect(latency('上海主节点')).toHaveText('999+ ms')
    await expect(latency('上海主节点')).toHaveClass(/text-error/)
    await expect(latency('东京 备用节点')).toHaveText('150 ms')
    await expect(latency('东京 备用节点')).toHaveClass(/text-warning/)
    await expect(latency('Frankfurt')).toHaveText('999+ ms')
    await expect(host.toast('测速完成，全部 3 个节点均可用')).toBeVisible()
  })

  const summaries: [string, Record<string, number>, string, string][] = [
    [
      'some answering',
      { totalServers: 5, successCount: 2, timeoutCount: 2, failCount: 1 },
      'info',
      '测速完成，2/5 个节点可用，3 个节点超时或失败',
    ],
    [
      'none answering',
      { totalServers: 4, successCount: 0, timeoutCount: 4, failCount: 0 },
      'warning',
      '测速完成，全部 4 个节点均超时或无法访问',
    ],
  ]
  for (const [name, counts, kind, text] of summaries) {
    test(`speed-test summary with ${name}`, async ({ host, page }) => {
      await host.open('/node-selector', {
        state: DISCONNECTED,
        responses: { speed_test_servers: { value: { success: true, results: [], ...counts } } },
      })
      await page.getByRole('button', { name: '测速' }).click()
      await expect(host.toast(text)).toHaveClass(new RegExp(`--${kind}`))
    })
  }

  test('a failed speed test shows its error', async ({ host, page }) => {
    await host.open('/node-selector', {
      state: DISCONNECTED,
      responses: { speed_test_servers: { value: { success: false, results: [] } } },
    })
    await page.getByRole('button', { name: '测速' }).click()
    await expect(host.toast('测速失败：测速失败')).toBeVisible()
    await expect(page.getByRole('button', { name: '测速' })).toBeEnabled()
  })

  test('connects to the chosen server and opens the details', async ({ host, page }) => {
    await host.open('/node-selector', {
      state: DISCONNECTED,
      responses: {
        connect_to_server: {
          value: {
            success: true,
            previousConnectionStopped: false,
            serverId: 's-backup',
            serverName: '东京 备用节点',
            ip: '172.23.0.5',
          },
          state: {
            isConnected: true,
            connectedServerId: 's-backup',
            connectedServerName: '东京 备用节点',
            connectedIp: '172.23.0.5',
            lyrConnectedStatus: 'connected',
          },
        },
      },
    })
    const connect = page.getByRole('button', { name: '请先选择节点' })
    await expect(connect).toBeDisabled()
    await page.getByTestId('server-card').filter({ hasText: '东京 备用节点' }).click()
    await page.getByRole('button', { name: '立即连接' }).click()
    await expect(host.toast(/^连接成功$/)).toBeVisible()
    await expect.poll(() => host.route()).toBe('/connected')

    const [call] = await host.calls('connect_to_server')
    expect(call!.args).toEqual({
      request: { serverId: 's-backup', serverName: '东京 备用节点', deviceName: '安静的白鹭' },
    })
    const [note] = await host.calls('show_notification')
    expect(note!.args).toEqual({
      title: '连接成功',
      body: '已成功连接到 东京 备用节点\n内网 IP: 172.23.0.5',
    })
    expect(await host.calls('set_manual_disconnect')).toEqual([])
  })

  test('switching servers marks the old loss as manual and says so', async ({ host, page }) => {
    await host.freezeClock()
    await host.open('/node-selector', {
      state: CONNECTED,
      settings: { connectionSuccessNotificationEnabled: false },
      responses: {
        connect_to_server: {
          value: {
            success: true,
            previousConnectionStopped: true,
            serverId: 's-other',
            serverName: 'Frankfurt',
          },
          state: { connectedServerId: 's-other', connectedServerName: 'Frankfurt' },
        },
      },
    })
    await page.getByTestId('server-card').filter({ hasText: '上海主节点' }).click()
    await page.getByRole('button', { name: '立即连接' }).click()
    await expect(host.toast('当前已经连接到该节点，请先断开现有连接')).toBeVisible()
    expect(await host.calls('connect_to_server')).toEqual([])

    await page.getByTestId('server-card').filter({ hasText: 'Frankfurt' }).click()
    await page.getByRole('button', { name: '立即连接' }).click()
    await expect(host.toast('节点切换成功')).toBeVisible()
    const names = await host.callNames()
    expect(names.indexOf('set_manual_disconnect')).toBeLessThan(names.indexOf('connect_to_server'))
    expect((await host.calls('set_manual_disconnect')).map((c) => c.args)).toEqual([
      { isManualDisconnect: true },
    ])
    expect(await host.calls('show_notification')).toEqual([])
    // The flag's reset is timed once the page has moved on, which can come after the toast.
    await expect.poll(() => host.route()).toBe('/connected')
    await page.clock.runFor(1100)
    expect((await host.calls('set_manual_disconnect')).map((c) => c.args)).toEqual([
      { isManualDisconnect: true },
      { isManualDisconnect: false },
    ])
  })

  const failures: [string, Record<string, unknown>, string][] = [
    [
      'after stopping the old connection',
      { success: false, previousConnectionStopped: true, error: 'handshake failed' },
      '连接失败，原有连接已断开：handshake failed',
    ],
    [
      'without an error text',
      { success: false, previousConnectionStopped: false },
      '连接失败：未知错误',
    ],
  ]
  for (const [name, answer, text] of failures) {
    test(`a failed connect ${name}`, async ({ host, page }) => {
      await host.open('/node-selector', {
        state: DISCONNECTED,
        responses: { connect_to_server: { value: answer } },
      })
      await page.getByTestId('server-card').first().click()
      await page.getByRole('button', { name: '立即连接' }).click()
      await expect(host.toast(text)).toBeVisible()
      await expect.poll(() => host.route()).toBe('/node-selector')
      await expect(page.getByRole('button', { name: '立即连接' })).toBeEnabled()
    })
  }

  test('auto-connects at start-up to the stored server, found by its trimmed name', async ({
    host,
    page,
  }) => {
    await host.freezeClock()
    await host.open('/node-selector', {
      state: DISCONNECTED,
      settings: {
        autoConnectEnabled: true,
        lastConnectedServerId: 's-gone',
        lastConnectedServerName: '  Frankfurt ',
      },
    })
    await host.waitForCalls('set_has_tried_auto_connect_on_startup')
    await expect(page.getByTestId('server-card').filter({ hasText: 'Frankfurt' })).toHaveClass(
      /border-primary/,
    )
    await page.clock.runFor(900)
    expect(await host.calls('connect_to_server')).toEqual([])
    await page.clock.runFor(200)
    const [call] = await host.waitForCalls('connect_to_server')
    expect(call!.args).toEqual({
      request: { serverId: 's-other', serverName: 'Frankfurt', deviceName: '安静的白鹭' },
    })
  })

  // A second connect while one runs would tear the first down on the native side.
  const concurrent: [string, (host: Host) => Promise<void>][] = [
    ['the auto-connect delay ends', async () => {}],
    [
      'the silent-start check arrives',
      async (host) => {
        await host.emit('check-auto-connect-on-silent-start')
        // Its delay is set once it has read the last of its settings.
        await expect
          .poll(async () =>
            (await host.calls('store_get')).filter((c) => c.args.key === 'silentStartEnabled'),
          )
          .toHaveLength(2)
      },
    ],
  ]
  for (const [name, meanwhile] of concurrent) {
    test(`a click on 立即连接 connects once when ${name} during its connect`, async ({
      host,
      page,
    }) => {
      await host.freezeClock()
      await host.open('/node-selector', {
        state: DISCONNECTED,
        settings: { autoConnectEnabled: true, lastConnectedServerId: 's-other' },
        responses: {
          connect_to_server: {
            hold: true,
            value: { success: true, previousConnectionStopped: false, serverId: 's-other' },
            state: { isConnected: true, connectedServerId: 's-other' },
          },
        },
      })
      await host.waitForCalls('set_has_tried_auto_connect_on_startup')
      await expect.poll(() => host.listenerCount('check-auto-connect-on-silent-start')).toBe(1)
      await page.getByRole('button', { name: '立即连接' }).click()
      await host.waitForCalls('connect_to_server')
      await meanwhile(host)
      await page.clock.runFor(1100)
      await host.release('connect_to_server')
      await expect(host.toast(/^连接成功$/)).toBeVisible()
      expect(await host.calls('connect_to_server')).toHaveLength(1)
    })
  }

  test('picking another card during the delay cancels the auto-connect', async ({ host, page }) => {
    await host.freezeClock()
    await host.open('/node-selector', {
      state: DISCONNECTED,
      settings: { autoConnectEnabled: true, lastConnectedServerId: 's-other' },
    })
    await host.waitForCalls('set_has_tried_auto_connect_on_startup')
    await page.getByTestId('server-card').filter({ hasText: 'HK PRIMARY' }).click()
    await page.clock.runFor(2000)
    expect(await host.calls('connect_to_server')).toEqual([])
  })

  test('silent start: once per run at start-up, again on the event after 500 ms', async ({
    host,
    page,
  }) => {
    await host.freezeClock()
    await host.open('/node-selector', {
      state: { ...DISCONNECTED, hasTriedAutoConnectOnStartup: true },
      settings: {
        autoConnectEnabled: true,
        silentStartEnabled: true,
        lastConnectedServerId: 's-main',
      },
    })
    await expect(page.getByTestId('server-card')).toHaveCount(4)
    await expect.poll(() => host.listenerCount('check-auto-connect-on-silent-start')).toBe(1)
    expect(await host.calls('set_has_tried_auto_connect_on_startup')).toEqual([])

    await host.emit('check-auto-connect-on-silent-start')
    await host.waitForCalls('set_has_tried_auto_connect_on_startup')
    await page.clock.runFor(450)
    expect(await host.calls('connect_to_server')).toEqual([])
    await page.clock.runFor(100)
    const [call] = await host.waitForCalls('connect_to_server')
    expect(call!.args).toEqual({
      request: { serverId: 's-main', serverName: '上海主节点', deviceName: '安静的白鹭' },
    })
  })

  test('refreshes the server list every 10 s and reports a failed refresh', async ({
    host,
    page,
  }) => {
    await host.freezeClock()
    await host.open('/node-selector', {
      state: DISCONNECTED,
      responses: {
        config_get_all_configs: [
          { value: { code: 10000 } },
          { error: 'timeout' },
          { value: { code: 10000 }, state: { servers: SERVERS.slice(0, 2) } },
        ],
      },
    })
    await host.waitForCalls('config_get_all_configs')
    await page.clock.runFor(10_000)
    await expect(host.toast('节点信息更新失败')).toBeVisible()
    await page.clock.runFor(10_000)
    await expect(page.getByTestId('server-card')).toHaveCount(2)
  })
})
