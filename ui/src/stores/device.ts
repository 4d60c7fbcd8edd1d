// `device`: the page's mirror of the native runtime state. It changes only by applying a
// complete snapshot (from the event or from `hydrate`); the last one applied wins.
import { defineStore } from 'pinia'
import { hostAPI } from '@/bridge/hostApi'
import type { AppRuntimeStateSnapshot } from '@/bridge/types'
import { normalizeServers, sortServers } from '@/utils/servers'

export function defaultRuntimeState(): AppRuntimeStateSnapshot {
  return {
    deviceName: '',
    servers: [],
    isConnected: false,
    connectedTime: null,
    connectedServerId: null,
    connectedServerName: null,
    connectedIp: null,
    lyrDevices: [],
    lyrConnectedStatus: 'disconnected',
    isManualDisconnect: false,
    hasTriedAutoConnectOnStartup: false,
    hasManuallyDisconnectedThisSession: false,
    latestClientVersion: null,
    publishedServices: [],
    serviceCatalogError: null,
    serviceCatalogUpdatedAt: null,
  }
}

const NULLABLE_KEYS = [
  'connectedTime',
  'connectedServerId',
  'connectedServerName',
  'connectedIp',
  'latestClientVersion',
  'serviceCatalogError',
  'serviceCatalogUpdatedAt',
] as const

export const useDeviceStore = defineStore('device', {
  state: defaultRuntimeState,
  getters: {
    getDeviceName: (s) => s.deviceName,
    getServers: (s) => s.servers,
    getConnectionStatus: (s) => s.isConnected,
    getSortedServers: (s) => sortServers(s.servers),
    getConnectedTime: (s) => s.connectedTime,
    getConnectedServerId: (s) => s.connectedServerId,
    getConnectedServerName: (s) => s.connectedServerName,
    getConnectedIp: (s) => s.connectedIp,
    getLyrDevices: (s) => s.lyrDevices,
    getLyrConnectedStatus: (s) => s.lyrConnectedStatus,
    getIsManualDisconnect: (s) => s.isManualDisconnect,
    getHasTriedAutoConnectOnStartup: (s) => s.hasTriedAutoConnectOnStartup,
    getHasManuallyDisconnectedThisSession: (s) => s.hasManuallyDisconnectedThisSession,
    getLatestClientVersion: (s) => s.latestClientVersion,
    getPublishedServices: (s) => s.publishedServices,
    getServiceCatalogError: (s) => s.serviceCatalogError,
    getServiceCatalogUpdatedAt: (s) => s.serviceCatalogUpdatedAt,
  },
  actions: {
    applyRuntimeState(payload: unknown) {
      const incoming =
        typeof payload === 'object' && payload !== null
          ? (payload as Partial<Record<string, unknown>>)
          : {}
      const next = defaultRuntimeState()
      const target = next as unknown as Record<string, unknown>
      for (const key of Object.keys(next)) {
        if (key in incoming) target[key] = incoming[key]
      }
      next.servers = normalizeServers(incoming.servers)
      for (const key of NULLABLE_KEYS) {
        if (incoming[key] === undefined || incoming[key] === null) {
          target[key] = null
        }
      }
      if (!Array.isArray(incoming.lyrDevices)) next.lyrDevices = []
      if (!Array.isArray(incoming.publishedServices)) next.publishedServices = []
      this.$patch((state) => Object.assign(state, next))
    },
    async hydrate() {
      try {
        this.applyRuntimeState(await hostAPI.getAppRuntimeState())
      } catch (error) {
        console.error('Failed to hydrate app runtime state:', error)
      }
    },
  },
})

export type DeviceStore = ReturnType<typeof useDeviceStore>
