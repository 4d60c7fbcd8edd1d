import { test, expect } from './fixtures'
import { SERVERS } from './data'

test.describe('start-up pages', () => {
  test('without administrator rights asks for them and calls no config server', async ({
    host,
    page,
  }) => {
    await host.open('/', { responses: { check_admin_privilege: { value: false } } })
    await expect(page.getByText('需要管理员权限')).toBeVisible()
    await expect.poll(() => host.route()).toBe('/require-admin')
    await page.getByRole('button', { name: '退出' }).click()
    await host.waitForCalls('app_exit')
    expect((await host.callNames()).filter((n) => n.startsWith('config_'))).toEqual([])
  })

  test('a bound machine code fetches the servers and opens the node selector', async ({
    host,
    page,
  }) => {
    await host.open('/', {
      state: { deviceName: '安静的白鹭' },
      responses: {
        config_get_all_configs: {
          value: { code: 10000, message: 'success' },
          state: { servers: SERVERS },
        },
      },
    })
    await expect(page.getByText('欢迎你，安静的白鹭')).toBeVisible()
    await expect.poll(() => host.route()).toBe('/processing')
    await expect(page.getByTestId('server-card')).toHaveCount(4, { timeout: 5000 })
    await expect.poll(() => host.route()).toBe('/node-selector')
    const names = await host.callNames()
    expect(names.indexOf('check_admin_privilege')).toBeLessThan(
      names.indexOf('config_get_machine_code_detail'),
    )
    expect(names.indexOf('config_get_machine_code_detail')).toBeLessThan(
      names.indexOf('config_get_all_configs'),
    )
    expect((await host.calls('config_get_machine_code_detail'))[0]!.args).toEqual({})
  })

  test('an unbound machine code binds a typed name after refusing an empty one', async ({
    host,
    page,
  }) => {
    await host.open('/', {
      responses: { config_get_machine_code_detail: { value: { code: 10001, message: 'unbound' } } },
    })
    await expect(host.toast('当前设备未绑定，请先完成绑定')).toBeVisible()
    await expect.poll(() => host.route()).toBe('/register')

    const field = page.getByTestId('device-name')
    await field.fill('   ')
    await page.getByRole('button', { name: '开始使用' }).click()
    await expect(host.toast('设备名不能为空')).toBeVisible()
    expect(await host.calls('config_bind_machine_code')).toEqual([])

    await page.getByRole('button', { name: '随机' }).click()
    await expect(field).toHaveValue(/^.{3}.{2}$/)

    await field.fill('  书房电脑  ')
    await field.press('Enter')
    await expect(host.toast('绑定设备成功')).toBeVisible()
    const [bind] = await host.calls('config_bind_machine_code')
    expect(bind!.args).toEqual({ deviceName: '书房电脑' })
    await expect(page.getByText('正在获取节点配置，请稍候...')).toBeVisible()
  })

  const bindAnswers: [string, string, 'error' | 'warning' | 'success', string][] = [
    ['Server configuration error', '服务器内部错误', 'error', '/register'],
    [
      'Binding is not allowed currently',
      '当前不可绑定设备，请联系管理员开放权限',
      'error',
      '/register',
    ],
    ['Invalid machine code format', '机器码格式错误', 'error', '/register'],
    ['Machine code already exists', '该设备已经绑定过，将继续初始化', 'warning', '/processing'],
    ['quota exceeded', '未知错误：quota exceeded', 'error', '/register'],
  ]
  for (const [message, text, kind, route] of bindAnswers) {
    test(`binding answered "${message}"`, async ({ host, page }) => {
      await host.open('/register', {
        responses: { config_bind_machine_code: { value: { code: 10002, message } } },
      })
      await page.getByTestId('device-name').fill('书房电脑')
      await page.getByRole('button', { name: '开始使用' }).click()
      const toast = host.toast(text)
      await expect(toast).toBeVisible()
      await expect(toast).toHaveClass(new RegExp(`Vue-Toastification__toast--${kind}`))
      await expect.poll(() => host.route()).toBe(route)
      if (route === '/register') {
        await expect(page.getByRole('button', { name: '开始使用' })).toBeEnabled()
      }
    })
  }

  test('a failed bind request shows its text and stays', async ({ host, page }) => {
    await host.open('/register', {
      responses: { config_bind_machine_code: { error: 'connection refused' } },
    })
    await page.getByTestId('device-name').fill('书房电脑')
    await page.getByRole('button', { name: '开始使用' }).click()
    await expect(host.toast('绑定请求失败：connection refused')).toBeVisible()
    await expect.poll(() => host.route()).toBe('/register')
  })

  test('an unknown answer code leads to the server error page', async ({ host, page }) => {
    await host.open('/', {
      responses: { config_get_machine_code_detail: { value: { code: 10002, message: 'x' } } },
    })
    await expect(host.toast('初始化失败：未知响应码: 10002')).toBeVisible()
    await expect(page.getByText('无法连接到服务器')).toBeVisible()
    await expect.poll(() => host.route()).toBe('/server-error')
  })

  test('a failing server list is reported, and a retry from the error page gets through', async ({
    host,
    page,
  }) => {
    await host.open('/', {
      responses: {
        config_get_machine_code_detail: [
          { error: 'config server unreachable' },
          { value: { code: 10000, message: 'success' } },
        ],
        config_get_all_configs: [
          { error: 'request timed out' },
          { value: { code: 10000 }, state: { servers: SERVERS } },
        ],
      },
    })
    await expect(host.toast('初始化失败：config server unreachable')).toBeVisible()
    await page.getByRole('button', { name: '重试' }).click()
    // The retry passes the check, then the server list itself fails: the page stays.
    await expect(host.toast('配置获取失败：request timed out')).toBeVisible()
    await expect.poll(() => host.route()).toBe('/processing')
    await page.waitForTimeout(1800)
    await expect.poll(() => host.route()).toBe('/processing')
    // The server error page's retry runs the whole check again and now reaches the list.
    await page.goto('./#/server-error')
    await page.getByRole('button', { name: '重试' }).click()
    await expect(page.getByTestId('server-card')).toHaveCount(4)
    expect((await host.calls('config_get_all_configs')).length).toBeGreaterThanOrEqual(2)
  })

  test('"/processing" leaves no sooner than 1500 ms after the store is hydrated', async ({
    host,
    page,
  }) => {
    await host.freezeClock()
    await host.open('/processing', { state: { servers: SERVERS } })
    await host.waitForCalls('get_app_runtime_state', 2)
    await page.clock.runFor(1400)
    await expect.poll(() => host.route()).toBe('/processing')
    await page.clock.runFor(200)
    await expect.poll(() => host.route()).toBe('/node-selector')
  })
})
