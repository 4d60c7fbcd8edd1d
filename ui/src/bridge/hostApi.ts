// `hostAPI`: every call the pages make to the native side, by name, with its argument
// object. Pages use this object, the store and the router only, never the transport.
import { invoke, listen, minimise, type Unlisten } from './transport'
import { Commands, Events, type EventName } from './names'
import type {
  AppRuntimeStateSnapshot,
  ConfigEnvelope,
  ConnectServerRequest,
  ConnectServerResponse,
  GenericResult,
  KillAllLyrResponse,
  LyrInfoResponse,
  PingResponse,
  RefreshServiceCatalogResponse,
  SpeedTestResponse,
  StartLyrRequest,
  StartLyrResponse,
  UpdateCheckResponse,
  UpdateStatusResponse,
} from './types'

const subscriptions = new Map<string, Unlisten[]>()

async function subscribe(event: EventName, handler: (payload: unknown) => void): Promise<void> {
  const unlisten = await listen(event, handler)
  const handles = subscriptions.get(event) ?? []
  handles.push(unlisten)
  subscriptions.set(event, handles)
}

function removeAllListeners(event: EventName): void {
  const handles = subscriptions.get(event) ?? []
  subscriptions.delete(event)
  for (const unlisten of handles) {
    try {
      unlisten()
    } catch (error) {
      console.error('取消订阅失败:', error)
    }
  }
}

/**
 * Opens the link(s) with the desktop's default handler. Rejects with the failure's text when the
 * native side could not open them, so the caller can say so. There is no browser fallback: the
 * program's window never opens a second browsing context, so the native opener is the only way.
 */
async function openExternal(url: string | string[]): Promise<void> {
  const answer = await invoke<GenericResult>(Commands.openExternal, { url })
  if (answer && answer.success === false) throw new Error(answer.error || '打开链接失败')
}

async function showNotification(title: string, body: string): Promise<void> {
  try {
    await invoke(Commands.showNotification, { title, body })
  } catch {
    try {
      if (typeof Notification === 'undefined') return
      if (Notification.permission === 'granted') {
        new Notification(title, { body })
      } else if (Notification.permission !== 'denied') {
        if ((await Notification.requestPermission()) === 'granted')
          new Notification(title, { body })
      }
    } catch {
      // Nothing else can show it.
    }
  }
}

export const hostAPI = {
  getMachineCode: () => invoke<string>(Commands.getMachineCode),
  configGetServerTime: () => invoke<ConfigEnvelope>(Commands.configGetServerTime),
  configGetAllConfigs: () => invoke<ConfigEnvelope>(Commands.configGetAllConfigs),
  configGetConfig: (serverId: string) =>
    invoke<ConfigEnvelope>(Commands.configGetConfig, { serverId }),
  configBindMachineCode: (deviceName: string) =>
    invoke<ConfigEnvelope>(Commands.configBindMachineCode, { deviceName }),
  configGetMachineCodeDetail: () => invoke<ConfigEnvelope>(Commands.configGetMachineCodeDetail),
  configUpdateDeviceName: (newName: string) =>
    invoke<ConfigEnvelope>(Commands.configUpdateDeviceName, { newName }),
  configHaveDeviceName: (deviceName: string) =>
    invoke<ConfigEnvelope>(Commands.configHaveDeviceName, { deviceName }),
  configGetLatestVersion: (platform: string) =>
    invoke<ConfigEnvelope>(Commands.configGetLatestVersion, { platform }),
  connectToServer: (request: ConnectServerRequest) =>
    invoke<ConnectServerResponse>(Commands.connectToServer, { request }),
  speedTestServers: (request: { serverIds: string[] }) =>
    invoke<SpeedTestResponse>(Commands.speedTestServers, { request }),
  sendTap: (peerIp: string, deviceName: string) =>
    invoke<GenericResult>(Commands.sendTap, { request: { peerIp, deviceName } }),
  sendPrivateMessage: (peerIp: string, deviceName: string, message: string) =>
    invoke<GenericResult>(Commands.sendPrivateMessage, {
      request: { peerIp, deviceName, message },
    }),
  stopLyrCli: () => invoke<GenericResult>(Commands.stopLyr),
  killAllLyrCli: () => invoke<KillAllLyrResponse>(Commands.killAllLyr),
  startLyrCli: (request: StartLyrRequest) =>
    invoke<StartLyrResponse>(Commands.startLyr, { request }),
  sendInputToCli: async (): Promise<GenericResult> => ({
    success: false,
    error: 'embedded LYR mode does not support stdin commands',
  }),
  settingsStore: {
    get: async <T = unknown>(key: string): Promise<T | null> =>
      ((await invoke<T | null>(Commands.storeGet, { key })) ?? null) as T | null,
    /** Resolves once stored; rejects with the store's error text when the write failed. */
    set: async (key: string, value: unknown): Promise<void> => {
      const answer = await invoke<GenericResult | null>(Commands.storeSet, { key, value })
      if (answer && answer.success === false) throw new Error(answer.error || '保存失败')
    },
  },
  getLyrInfo: () => invoke<LyrInfoResponse>(Commands.getLyrInfo),
  getAppRuntimeState: () => invoke<AppRuntimeStateSnapshot>(Commands.getAppRuntimeState),
  refreshServiceCatalog: () =>
    invoke<RefreshServiceCatalogResponse>(Commands.refreshServiceCatalog),
  setConnectedServerName: (serverName: string) =>
    invoke<GenericResult>(Commands.setConnectedServerName, { serverName }),
  setManualDisconnect: (isManualDisconnect: boolean) =>
    invoke<GenericResult>(Commands.setManualDisconnect, { isManualDisconnect }),
  setHasTriedAutoConnectOnStartup: (hasTried: boolean) =>
    invoke<GenericResult>(Commands.setHasTriedAutoConnectOnStartup, { hasTried }),
  pingServer: (serverIp: string) => invoke<PingResponse>(Commands.pingServer, { serverIp }),
  minimizeWindow: () => minimise(),
  closeWindow: () => invoke<GenericResult>(Commands.closeWindow),
  appExit: () => invoke<GenericResult>(Commands.appExit),
  openExternal,
  showNotification,
  checkForUpdates: () => invoke<UpdateCheckResponse>(Commands.checkForUpdates),
  downloadUpdate: () => invoke<GenericResult>(Commands.downloadUpdate),
  installUpdate: () => invoke<GenericResult>(Commands.installUpdate),
  getUpdateStatus: () => invoke<UpdateStatusResponse>(Commands.getUpdateStatus),
  isAdmin: () => invoke<boolean>(Commands.checkAdminPrivilege),
  onAppRuntimeStateUpdated: (callback: (snapshot: unknown) => void) =>
    subscribe(Events.appRuntimeStateUpdated, callback),
  onLyrStateUpdated: (callback: (info: LyrInfoResponse) => void) =>
    subscribe(Events.lyrStateUpdated, (payload) => callback(payload as LyrInfoResponse)),
  onCheckAutoConnectOnSilentStart: (callback: () => void) =>
    subscribe(Events.checkAutoConnectOnSilentStart, () => callback()),
  onUpdateDownloadProgress: (callback: (progress: number) => void) =>
    subscribe(Events.updateDownloadProgress, (payload) => callback(Number(payload ?? 0) || 0)),
  removeAllListeners,
}

export type HostAPI = typeof hostAPI

declare global {
  interface Window {
    hostAPI?: HostAPI
  }
}
