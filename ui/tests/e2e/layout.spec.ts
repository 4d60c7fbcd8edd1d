import { test, expect } from './fixtures'
import { CONNECTED } from './data'
import type { Spec } from './double'
import contract from '../../../src/commands/contract.json' with { type: 'json' }

test.describe('main layout', () => {
  test('menu, breadcrumb, greeting and version', async ({ host, page }) => {
    await host.freezeClock(new Date('2026-03-02T04:59:00'))
    await host.open('/node-selector', { state: { deviceName: '安静的白鹭' } })
    await expect(page.getByTestId('version')).toHaveText(`版本号 ${contract.version}`)
    await expect(page.getByTestId('breadcrumb')).toHaveText('>节点选择')
    await expect(page.getByTestId('greeting')).toHaveText('安静的白鹭，夜深了，早点休息')
    await page.clock.runFor(60_000)
    await expect(page.getByTestId('greeting')).toHaveText('安静的白鹭，早上好')

    // Not connected: the connection pages cannot be opened from the menu.
    await page.getByText('连接详情').click({ force: true })
    await page.getByText('服务中心').click({ force: true })
    await expect.poll(() => host.route()).toBe('/node-selector')
    await page.getByText('设置', { exact: true }).click()
    await expect.poll(() => host.route()).toBe('/settings')
    await expect(page.getByTestId('breadcrumb')).toHaveText('>设置')

    await host.setState(CONNECTED)
    await page.getByText('服务中心').click()
    await expect.poll(() => host.route()).toBe('/service-center')
  })

  test('no greeting without a device name', async ({ host, page }) => {
    await host.open('/settings', { state: { deviceName: '' } })
    await expect(page.getByTestId('version')).toBeVisible()
    await expect(page.getByTestId('greeting')).toHaveCount(0)
  })

  test('checks for updates on its own and shows the button while a version is known', async ({
    host,
    page,
  }) => {
    await host.freezeClock()
    await host.open('/node-selector', { state: CONNECTED })
    await host.waitForCalls('get_update_status')
    expect(await host.calls('check_for_updates')).toEqual([])
    await page.clock.runFor(2100)
    await host.waitForCalls('check_for_updates')
    const button = page.getByRole('button', { name: '有可用更新' })
    await expect(button).toHaveCount(0)
    await host.setState({ latestClientVersion: { version: '0.4.0', downloadUrl: 'https://x/y' } })
    await expect(button).toBeVisible()
    await host.setState({ latestClientVersion: null })
    await expect(button).toHaveCount(0)
  })

  test('update dialog: progress events, a failed then a good download, install', async ({
    host,
    page,
  }) => {
    await host.open('/node-selector', {
      state: {
        ...CONNECTED,
        latestClientVersion: { version: '0.4.0', downloadUrl: 'https://x/y' },
      },
      responses: {
        download_update: [
          { value: { success: false, error: 'disk full' } },
          { hold: true, value: { success: true } },
        ],
        install_update: { value: { success: false, error: 'installer missing' } },
      },
    })
    await page.getByRole('button', { name: '有可用更新' }).click()
    const dialog = page.getByTestId('update-dialog')
    await expect(dialog).toContainText(`当前版本：${contract.version}`)
    await expect(dialog).toContainText('最新版本：0.4.0')

    await dialog.getByRole('button', { name: '下载更新' }).click()
    await expect(host.toast('下载更新失败：disk full')).toBeVisible()
    await dialog.getByRole('button', { name: '下载更新' }).click()
    await expect(dialog).toContainText('正在下载更新...')
    await expect(dialog.getByRole('button', { name: '取消' })).toBeDisabled()
    await expect.poll(() => host.listenerCount('update-download-progress')).toBe(1)
    await host.emit('update-download-progress', 42)
    await expect(dialog.getByTestId('download-progress')).toHaveText('42%')
    await expect(dialog.locator('progress')).toHaveAttribute('value', '42')
    await host.emit('update-download-progress', null)
    await expect(dialog.getByTestId('download-progress')).toHaveText('0%')
    await host.release('download_update')
    await expect(host.toast('更新下载完成')).toBeVisible()
    await expect(dialog).toContainText('更新已下载完成，是否立即安装？')

    await dialog.getByRole('button', { name: '立即安装' }).click()
    await expect(host.toast('安装更新失败：installer missing')).toBeVisible()
    await expect(dialog.getByRole('button', { name: '立即安装' })).toBeVisible()
    await dialog.getByRole('button', { name: '取消' }).click()
    await expect(dialog).toBeHidden()
  })

  test('credits open their links through the native side', async ({ host, page }) => {
    await host.open('/settings', { state: CONNECTED })
    await page.getByRole('button', { name: '开发者说明' }).click()
    await page.getByRole('button', { name: '点击访问' }).click()
    const [call] = await host.waitForCalls('open_external')
    expect(typeof call!.args.url).toBe('string')
    await page.getByRole('button', { name: '关闭' }).click()
    await expect(page.getByText('点击访问')).toBeHidden()
  })

  // The program's window opens no second browsing context: a link the native opener could not
  // open is reported, and nothing is opened in the page instead.
  const openerFailures: [string, Spec, string][] = [
    ['fails', { error: 'no opener' }, '打开链接失败：no opener'],
    [
      'answers a failure',
      { value: { success: false, error: 'xdg-open exited with status 4' } },
      '打开链接失败：xdg-open exited with status 4',
    ],
  ]
  for (const [name, spec, text] of openerFailures) {
    test(`a link whose native opener ${name} is reported, not opened in the page`, async ({
      host,
      page,
      context,
    }) => {
      // Nothing may leave the machine: any request of a new context is answered here.
      await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) =>
        route.fulfill({ body: 'ok', contentType: 'text/plain' }),
      )
      const opened: string[] = []
      context.on('page', (p) => opened.push(p.url()))
      await host.open('/settings', { state: CONNECTED, responses: { open_external: spec } })
      await page.getByRole('button', { name: '开发者说明' }).click()
      await page
        .getByRole('listitem')
        .filter({ hasText: '感谢开源项目' })
        .getByRole('button')
        .click()
      const [call] = await host.waitForCalls('open_external')
      expect(call!.args.url as string[]).toHaveLength(2)
      await expect(host.toast(text)).toBeVisible()
      expect(opened).toEqual([])
      expect(context.pages()).toHaveLength(1)
    })
  }
})
