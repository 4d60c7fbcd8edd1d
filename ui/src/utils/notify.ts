import { hostAPI } from '@/bridge/hostApi'

/** Shows a desktop notification unless the setting is stored as exactly false. */
export async function notifyIfEnabled(settingKey: string, title: string, body: string) {
  try {
    const enabled = await hostAPI.settingsStore.get(settingKey)
    if (enabled === false) return
    await hostAPI.showNotification(title, body)
  } catch (error) {
    console.error('发送通知失败:', error)
  }
}
