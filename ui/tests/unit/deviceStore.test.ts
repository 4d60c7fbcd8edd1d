import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { nextTick, watch } from 'vue'
import { defaultRuntimeState, sameJson, useDeviceStore } from '@/stores/device'

const snapshot = (latency: string) => ({
  ...defaultRuntimeState(),
  deviceName: 'desk',
  servers: [{ server_id: 'a', server_name: 'A 主节点' }],
  isConnected: true,
  connectedTime: 1765000000000,
  connectedServerId: 'a',
  lyrDevices: [{ name: 'peer', ip: '172.23.9.3', latency }],
  lyrConnectedStatus: 'connected',
  publishedServices: [{ serviceId: 'files', endpoints: ['http://172.23.9.50/'] }],
})

describe('device store snapshots', () => {
  beforeEach(() => setActivePinia(createPinia()))

  // Pages re-render whatever reads a replaced field: a repeated snapshot, or one that differs in
  // a field a page does not show, must leave the other fields as they are.
  it('replaces only the fields that changed', async () => {
    const device = useDeviceStore()
    device.applyRuntimeState(snapshot('3'))
    const servers = device.servers
    const services = device.publishedServices
    const peers = device.lyrDevices
    const seen: string[] = []
    watch(
      () => device.servers,
      () => seen.push('servers'),
    )
    watch(
      () => device.publishedServices,
      () => seen.push('services'),
    )
    watch(
      () => device.lyrDevices,
      () => seen.push('peers'),
    )

    device.applyRuntimeState(snapshot('3'))
    await nextTick()
    expect(seen).toEqual([])
    expect(device.lyrDevices).toBe(peers)

    device.applyRuntimeState(snapshot('4'))
    await nextTick()
    expect(seen).toEqual(['peers'])
    expect(device.lyrDevices[0]!.latency).toBe('4')
    expect(device.servers).toBe(servers)
    expect(device.publishedServices).toBe(services)
  })

  it('still takes every snapshot as complete: a missing field goes back to its default', () => {
    const device = useDeviceStore()
    device.applyRuntimeState(snapshot('3'))
    device.applyRuntimeState({ deviceName: 'desk', lyrDevices: 'not a list' })
    expect(device.$state).toEqual({ ...defaultRuntimeState(), deviceName: 'desk' })
  })
})

describe('sameJson', () => {
  it.each([
    [1, 1, true],
    ['1', 1, false],
    [null, null, true],
    [null, {}, false],
    [[], {}, false],
    [{}, [], false],
    [[1, [2, { a: null }]], [1, [2, { a: null }]], true],
    [[1, 2], [1, 2, 3], false],
    [{ a: 1, b: 2 }, { b: 2, a: 1 }, true],
    [{ a: 1 }, { a: 1, b: undefined }, false],
    [{ a: undefined }, { b: undefined }, false],
    [{ a: { b: [1] } }, { a: { b: [2] } }, false],
  ])('%j and %j: %s', (a, b, same) => {
    expect(sameJson(a, b)).toBe(same)
    expect(sameJson(b, a)).toBe(same)
  })
})
