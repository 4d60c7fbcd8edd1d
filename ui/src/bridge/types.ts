// JSON records exchanged with the native commands and events.

export interface ServerSummary {
  server_id: string
  server_name: string
  last_updated?: string
}

export interface LyrDevice {
  name: string
  ip: string
  latency: string
}

export type LyrConnectedStatus = 'disconnected' | 'connecting' | 'connected'

export interface LatestClientVersion {
  version: string
  downloadUrl: string
}

export interface PublishedServiceCatalogItem {
  serverId: string
  serverName: string
  publisherDeviceName: string
  publisherVekIp: string
  serviceId: string
  serviceName: string
  description: string
  accessMode: string
  endpoints: string[]
  updatedAt: number
}

export interface AppRuntimeStateSnapshot {
  deviceName: string
  servers: ServerSummary[]
  isConnected: boolean
  connectedTime: number | null
  connectedServerId: string | null
  connectedServerName: string | null
  connectedIp: string | null
  lyrDevices: LyrDevice[]
  lyrConnectedStatus: LyrConnectedStatus
  isManualDisconnect: boolean
  hasTriedAutoConnectOnStartup: boolean
  hasManuallyDisconnectedThisSession: boolean
  latestClientVersion: LatestClientVersion | null
  publishedServices: PublishedServiceCatalogItem[]
  serviceCatalogError: string | null
  serviceCatalogUpdatedAt: number | null
}

export interface GenericResult {
  success: boolean
  error?: string
}

export interface KillAllLyrResponse extends GenericResult {
  killed: boolean
}

export interface StartLyrRequest {
  token: string
  deviceName: string
  serverIp: string
  serverPort: number
  password: string
}

export interface StartLyrResponse extends GenericResult {
  ip?: string
}

export interface ConnectServerRequest {
  serverId: string
  serverName?: string
  deviceName: string
}

export interface ConnectServerResponse extends GenericResult {
  previousConnectionStopped: boolean
  serverId?: string
  serverName?: string
  ip?: string
}

export interface SpeedTestItem {
  serverId: string
  ping: number | null
  error?: string
  timeout?: boolean
}

export interface SpeedTestResponse extends GenericResult {
  results: SpeedTestItem[]
  totalServers: number
  successCount: number
  timeoutCount: number
  failCount: number
}

export interface PingResponse extends GenericResult {
  ping: number | null
  timeout?: boolean
}

export interface RefreshServiceCatalogResponse extends GenericResult {
  services: PublishedServiceCatalogItem[]
  updatedAt?: number
}

export interface UpdateCheckResponse extends GenericResult {
  updateAvailable: boolean
  currentVersion?: string
  latestVersion?: string
  downloadUrl?: string
}

export interface UpdateInfoPayload {
  currentVersion: string
  latestVersion: string
  downloadUrl: string
}

export interface UpdateStatusResponse extends GenericResult {
  updateAvailable: boolean
  updateInfo?: UpdateInfoPayload
}

export interface PeerDeviceResponse {
  device_name: string
  ip: string
  ping: string
}

export interface LyrInfoResponse {
  success: boolean
  status?: LyrConnectedStatus
  other_devices: PeerDeviceResponse[]
  current_ip?: string
  error?: string
}

/** The config server's reply envelope, passed through unchanged by the native side. */
export interface ConfigEnvelope<T = unknown> {
  code: number
  message: string
  data?: T
}
