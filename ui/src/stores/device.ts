// `device`: the page's mirror of the native runtime state. It changes only by applying a
// complete snapshot (from the event or from `hydrate`); the last one applied wins.
import { defineStore } from 'pinia'
import { toRaw } from 'vue'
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

/** Equal JSON values: same primitives, arrays and objects of equal members. */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false
  if (Array.isArray(a) !== Array.isArray(b)) return false
  const left = a as Record<string, unknown>
  const right = b as Record<string, unknown>
  const keys = Object.keys(left)
  if (keys.length !== Object.keys(right).length) return false
  return keys.every(
    (key) => Object.prototype.hasOwnProperty.call(right, key) && sameJson(left[key], right[key]),
  )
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
      // Only the fields that differ are replaced: a snapshot sent for a new peer latency leaves
      // the server list and the service catalog (and every page built on them) untouched.
      const current = toRaw(this.$state) as unknown as Record<string, unknown>
      const changed = Object.keys(target).filter((key) => !sameJson(current[key], target[key]))
      if (changed.length === 0) return
      this.$patch((state) => {
        const writable = state as unknown as Record<string, unknown>
        for (const key of changed) writable[key] = target[key]
      })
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
