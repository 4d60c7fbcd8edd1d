// Command and event names the page uses. The native program reads the same names from the
// shared contract file; a unit test checks that both lists agree.
import contract from '@contract'

export const Commands = {
  startLyr: 'start_lyr',
  stopLyr: 'stop_lyr',
  killAllLyr: 'kill_all_lyr',
  connectToServer: 'connect_to_server',
  speedTestServers: 'speed_test_servers',
  sendTap: 'send_tap',
  sendPrivateMessage: 'send_private_message',
  refreshServiceCatalog: 'refresh_service_catalog',
  pingServer: 'ping_server',
  getMachineCode: 'get_machine_code',
  configGetServerTime: 'config_get_server_time',
  configGetAllConfigs: 'config_get_all_configs',
  configGetConfig: 'config_get_config',
  configBindMachineCode: 'config_bind_machine_code',
  configGetMachineCodeDetail: 'config_get_machine_code_detail',
  configUpdateDeviceName: 'config_update_device_name',
  configHaveDeviceName: 'config_have_device_name',
  configGetLatestVersion: 'config_get_latest_version',
  checkForUpdates: 'check_for_updates',
  downloadUpdate: 'download_update',
  installUpdate: 'install_update',
  closeWindow: 'close_window',
  appExit: 'app_exit',
  storeGet: 'store_get',
  storeSet: 'store_set',
  getLyrInfo: 'get_lyr_info',
  getAppRuntimeState: 'get_app_runtime_state',
  setConnectedServerName: 'set_connected_server_name',
  setManualDisconnect: 'set_manual_disconnect',
  setHasTriedAutoConnectOnStartup: 'set_has_tried_auto_connect_on_startup',
  openExternal: 'open_external',
  showNotification: 'show_notification',
  getUpdateStatus: 'get_update_status',
  checkAdminPrivilege: 'check_admin_privilege',
} as const

export const Events = {
  appRuntimeStateUpdated: 'app-runtime-state-updated',
  lyrStateUpdated: 'lyr-state-updated',
  updateDownloadProgress: 'update-download-progress',
  checkAutoConnectOnSilentStart: 'check-auto-connect-on-silent-start',
} as const

export type CommandName = (typeof Commands)[keyof typeof Commands]
export type EventName = (typeof Events)[keyof typeof Events]

export const COMMAND_NAMES: ReadonlySet<string> = new Set(Object.values(Commands))
export const EVENT_NAMES: ReadonlySet<string> = new Set(Object.values(Events))

export const APP_VERSION: string = contract.version
export const PRODUCT_NAME: string = contract.productName
