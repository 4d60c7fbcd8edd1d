import { test, expect } from './fixtures'
import { CONNECTED } from './data'

const SWITCHES = [
  'connectionSuccessNotificationEnabled',
  'connectionLostNotificationEnabled',
  'autoConnectEnabled',
  'silentStartEnabled',
  'httpServerEnabled',
]

test.describe('settings', () => {
  test('with nothing stored the defaults show', async ({ host, page }) => {
    await host.open('/settings', { state: CONNECTED })
    await expect(page.getByRole('button', { name: '系统' })).toHaveClass(/btn-active/)
    await expect(page.getByRole('radio', { name: '最小化' })).toBeChecked()
    await expect(page.getByRole('checkbox', { name: '最小化时显示通知' })).toBeChecked()
    const expected = [true, true, false, false, true]
    for (const [i, key] of SWITCHES.entries()) {
      await expect(page.getByTestId(key)).toBeChecked({ checked: expected[i] })
    }
    expect(await page.evaluate(() => document.documentElement.hasAttribute('data-theme'))).toBe(
      false,
    )
    expect((await host.calls('store_get')).map((c) => c.args.key).sort()).toEqual(
      expect.arrayContaining(['theme', 'closeBehavior', 'trayNotificationEnabled', ...SWITCHES]),
    )
  })

  test('stored values show, and each change is written with its exact value', async ({
    host,
    page,
  }) => {
    await host.open('/settings', {
      state: CONNECTED,
      settings: {
        theme: 'dark',
        closeBehavior: 'exit',
        httpServerEnabled: false,
        autoConnectEnabled: true,
      },
    })
    await expect(page.getByRole('button', { name: '暗色' })).toHaveClass(/btn-active/)
    await expect
      .poll(() => page.evaluate(() => document.documentElement.dataset.theme))
      .toBe('dark')
    await expect(page.getByRole('radio', { name: '直接退出' })).toBeChecked()
    await expect(page.getByRole('checkbox', { name: '最小化时显示通知' })).toHaveCount(0)
    await expect(page.getByTestId('httpServerEnabled')).not.toBeChecked()
    await expect(page.getByTestId('autoConnectEnabled')).toBeChecked()

    await page.getByRole('button', { name: '明亮' }).click()
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('light')
    await page.getByRole('button', { name: '系统' }).click()
    expect(await page.evaluate(() => document.documentElement.hasAttribute('data-theme'))).toBe(
      false,
    )
    await page.getByRole('radio', { name: '最小化' }).check()
    await page.getByRole('checkbox', { name: '最小化时显示通知' }).uncheck()
    await page.getByTestId('silentStartEnabled').check()
    await page.getByTestId('httpServerEnabled').check()

    await expect
      .poll(async () => (await host.calls('store_set')).map((c) => c.args))
      .toEqual([
        { key: 'theme', value: 'light' },
        { key: 'theme', value: 'system' },
        { key: 'closeBehavior', value: 'tray' },
        { key: 'trayNotificationEnabled', value: false },
        { key: 'silentStartEnabled', value: true },
        { key: 'httpServerEnabled', value: true },
      ])
    expect(await host.settings()).toMatchObject({
      theme: 'system',
      closeBehavior: 'tray',
      trayNotificationEnabled: false,
      silentStartEnabled: true,
      httpServerEnabled: true,
    })
  })

  test('choosing "直接退出" hides the tray switch without writing it', async ({ host, page }) => {
    await host.open('/settings', { state: CONNECTED })
    await page.getByRole('radio', { name: '直接退出' }).check()
    await expect(page.getByRole('checkbox', { name: '最小化时显示通知' })).toHaveCount(0)
    await expect
      .poll(async () => (await host.calls('store_set')).map((c) => c.args))
      .toEqual([{ key: 'closeBehavior', value: 'exit' }])
  })

  test('a failed write is reported, not passed off as saved', async ({ host, page }) => {
    await host.open('/settings', {
      state: CONNECTED,
      responses: {
        store_set: [
          { value: { success: false, error: 'settings.json: read-only file system' } },
          { error: 'store unavailable' },
        ],
      },
    })
    await page.getByTestId('autoConnectEnabled').check()
    await expect(host.toast('保存设置失败：settings.json: read-only file system')).toHaveClass(
      /--error/,
    )
    await page.getByRole('button', { name: '暗色' }).click()
    await expect(host.toast('保存设置失败：store unavailable')).toBeVisible()
  })

  test('the theme stored at start is applied before any page opens it', async ({ host, page }) => {
    await host.open('/node-selector', { state: CONNECTED, settings: { theme: 'dark' } })
    await expect
      .poll(() => page.evaluate(() => document.documentElement.dataset.theme))
      .toBe('dark')
  })

  test('device name: blank cannot be saved, a new name is sent trimmed', async ({ host, page }) => {
    await host.open('/settings', {
      state: CONNECTED,
      responses: {
        config_update_device_name: [{ error: 'name taken' }, { value: { code: 10000 } }],
      },
    })
    const field = page.getByTestId('settings-device-name')
    await expect(field).toHaveValue('安静的白鹭')
    const save = page.getByRole('button', { name: '保存' })
    await expect(save).toBeDisabled()
    await field.fill('   ')
    await expect(save).toBeDisabled()
    await field.fill(' 客厅电视 ')
    await save.click()
    await expect(host.toast('设备名更新失败：name taken')).toBeVisible()
    await save.click()
    await expect(host.toast('设备名已更新，下次连接时生效')).toBeVisible()
    expect((await host.calls('config_update_device_name')).map((c) => c.args)).toEqual([
      { newName: '客厅电视' },
      { newName: '客厅电视' },
    ])
  })

  test('device name: the field follows the store until the user changes it', async ({
    host,
    page,
  }) => {
    await host.open('/settings', { state: CONNECTED })
    const field = page.getByTestId('settings-device-name')
    await expect(field).toHaveValue('安静的白鹭')
    await host.setState({ deviceName: '客厅电视' })
    await expect(field).toHaveValue('客厅电视')

    await field.fill('书房电脑')
    await host.setState({ deviceName: '阳台' })
    await expect(page.getByRole('button', { name: '保存' })).toBeEnabled()
    await expect(field).toHaveValue('书房电脑')

    // Typed back to the stored name, or emptied: nothing of the user's is left to keep.
    await field.fill(' 阳台 ')
    await host.setState({ deviceName: '卧室' })
    await expect(field).toHaveValue('卧室')
    await field.fill('')
    await host.setState({ deviceName: '厨房' })
    await expect(field).toHaveValue('厨房')
  })

  const checks: [string, Record<string, unknown>, string][] = [
    [
      'an update',
      { success: true, updateAvailable: true, latestVersion: '0.4.0' },
      '发现新版本 0.4.0',
    ],
    [
      'no update',
      { success: true, updateAvailable: false, currentVersion: '0.3.1-beta' },
      '当前已经是最新版本 0.3.1-beta',
    ],
    [
      'a failed check',
      { success: false, updateAvailable: false, error: 'offline' },
      '检查更新失败：offline',
    ],
  ]
  for (const [name, answer, text] of checks) {
    test(`checking for updates finds ${name}`, async ({ host, page }) => {
      await host.open('/settings', {
        state: CONNECTED,
        responses: { check_for_updates: { value: answer } },
      })
      await page.getByRole('button', { name: '检查更新' }).click()
      await expect(host.toast(text)).toBeVisible()
    })
  }
})
