import { test, expect, type Host } from './fixtures'
import { CONNECTED } from './data'

const PEERS = [
  { name: '书房电脑', ip: '172.23.0.7', latency: '35' },
  { name: '书房电脑', ip: '172.23.0.8', latency: '9999' },
  { name: 'nas', ip: '172.23.0.9', latency: '检测中' },
]

async function openWithPeers(host: Host, setup: Parameters<Host['open']>[1] = {}) {
  await host.open('/connected', {
    ...setup,
    state: { ...CONNECTED, lyrDevices: PEERS, ...setup.state },
  })
  await expect(host.page.getByTestId('peer-row')).toHaveCount(PEERS.length)
}

test.describe('connection details', () => {
  test('shows the connection, its duration and the peers', async ({ host, page }) => {
    await host.freezeClock(new Date('2026-03-02T10:00:00'))
    const connectedTime = new Date('2026-03-02T10:00:01').getTime() - 3_725_000
    await openWithPeers(host, { state: { connectedTime } })
    await expect(page.getByTestId('ip')).toHaveText('172.23.0.5')
    await expect(page.getByTestId('duration')).toHaveText('01:02:05')
    await page.clock.runFor(2200)
    await expect(page.getByTestId('duration')).toHaveText('01:02:07')
    const rows = page.getByTestId('peer-row')
    await expect(rows.nth(0)).toContainText('35ms')
    await expect(rows.nth(1)).toContainText('检测中')
    await expect(rows.nth(2)).toContainText('检测中')
  })

  test('shows a note without peers', async ({ host, page }) => {
    await host.open('/connected', { state: CONNECTED })
    await expect(page.getByText('暂无其他已接入设备')).toBeVisible()
  })

  test('rows follow their IP: two peers with one name stay apart', async ({ host, page }) => {
    await openWithPeers(host)
    const rows = page.getByTestId('peer-row')
    await rows.nth(1).getByRole('button', { name: '拍一拍' }).click()
    await expect(host.toast('你拍了拍 书房电脑')).toBeVisible()
    const [tap] = await host.calls('send_tap')
    expect(tap!.args).toEqual({ request: { peerIp: '172.23.0.8', deviceName: '安静的白鹭' } })

    // The first namesake leaves and the list is reordered: exactly the two peers remain.
    await host.setState({ lyrDevices: [{ ...PEERS[2], latency: '12' }, PEERS[1]] })
    await expect(rows).toHaveCount(2)
    await expect(rows.nth(0)).toContainText('172.23.0.9')
    await expect(rows.nth(0)).toContainText('12ms')
    await expect(rows.nth(1)).toContainText('172.23.0.8')
  })

  test('tap failures name the reason', async ({ host, page }) => {
    await openWithPeers(host, {
      responses: { send_tap: [{ value: { success: false } }, { error: 'peer unreachable' }] },
    })
    const tap = page.getByTestId('peer-row').first().getByRole('button', { name: '拍一拍' })
    await tap.click()
    await expect(host.toast('拍一拍发送失败：发送失败')).toBeVisible()
    await tap.click()
    await expect(host.toast('拍一拍发送失败：peer unreachable')).toBeVisible()
  })

  test('private messages: empty refused, failure keeps the text, success clears it', async ({
    host,
    page,
  }) => {
    await openWithPeers(host, {
      responses: {
        send_private_message: [
          { value: { success: false, error: 'no route' } },
          { value: { success: true } },
        ],
      },
    })
    await page.getByTestId('peer-row').nth(2).getByRole('button', { name: '私信' }).click()
    const dialog = page.locator('#private_modal')
    await expect(dialog).toContainText('发送私信给 nas')
    const field = dialog.getByPlaceholder('请输入私信内容')

    await field.fill('   ')
    await field.press('Enter')
    await expect(host.toast('请输入私信内容')).toBeVisible()
    expect(await host.calls('send_private_message')).toEqual([])

    await field.fill('  晚上一起吃饭')
    await dialog.getByRole('button', { name: '发送' }).click()
    await expect(host.toast('私信发送失败：no route')).toBeVisible()
    await expect(field).toHaveValue('  晚上一起吃饭')
    await expect(dialog).toBeVisible()

    await field.press('Enter')
    await expect(host.toast('私信发送成功')).toBeVisible()
    await expect(dialog).toBeHidden()
    const calls = await host.calls('send_private_message')
    expect(calls.map((c) => c.args)).toEqual([
      { request: { peerIp: '172.23.0.9', deviceName: '安静的白鹭', message: '  晚上一起吃饭' } },
      { request: { peerIp: '172.23.0.9', deviceName: '安静的白鹭', message: '  晚上一起吃饭' } },
    ])
    await page.getByTestId('peer-row').nth(0).getByRole('button', { name: '私信' }).click()
    await expect(field).toHaveValue('')
  })

  test('a private message is sent once, however often 发送 or Enter is pressed meanwhile', async ({
    host,
    page,
  }) => {
    await openWithPeers(host, {
      responses: { send_private_message: { hold: true, value: { success: true } } },
    })
    await page.getByTestId('peer-row').nth(2).getByRole('button', { name: '私信' }).click()
    const dialog = page.locator('#private_modal')
    const field = dialog.getByPlaceholder('请输入私信内容')
    await field.fill('在吗')
    await dialog.getByRole('button', { name: '发送' }).dblclick()
    await field.press('Enter')
    await host.waitForCalls('send_private_message')
    await host.release('send_private_message')
    await expect(host.toast('私信发送成功')).toBeVisible()
    await expect(dialog).toBeHidden()
    expect(await host.calls('send_private_message')).toHaveLength(1)
  })

  test('disconnect marks it manual, stops the engine and returns', async ({ host, page }) => {
    await host.freezeClock()
    await openWithPeers(host, {
      responses: {
        stop_lyr: {
          value: { success: true },
          state: { isConnected: false, lyrConnectedStatus: 'disconnected', lyrDevices: [] },
        },
      },
    })
    await page.getByRole('button', { name: '断开连接' }).click()
    await expect(host.toast('断开连接成功')).toBeVisible()
    await expect.poll(() => host.route()).toBe('/node-selector')
    expect(
      (await host.callNames()).filter((n) => ['set_manual_disconnect', 'stop_lyr'].includes(n)),
    ).toEqual(['set_manual_disconnect', 'stop_lyr'])
    await page.clock.runFor(1100)
    expect(
      (await host.calls('set_manual_disconnect')).map((c) => c.args.isManualDisconnect),
    ).toEqual([true, false])
    // The supervisor saw a manual disconnect: no loss toast.
    await expect(host.toast(/^连接已断开$/)).toHaveCount(0)
  })

  test('a failed disconnect clears the manual flag at once and stays', async ({ host, page }) => {
    await host.freezeClock()
    await openWithPeers(host, {
      responses: { stop_lyr: { value: { success: false, error: '没有正在运行的内核' } } },
    })
    await page.getByRole('button', { name: '断开连接' }).click()
    await expect(host.toast('断开连接失败：没有正在运行的内核')).toBeVisible()
    expect(
      (await host.calls('set_manual_disconnect')).map((c) => c.args.isManualDisconnect),
    ).toEqual([true, false])
    await expect.poll(() => host.route()).toBe('/connected')
    await expect(page.getByRole('button', { name: '断开连接' })).toBeEnabled()
  })
})
