// A recording stand-in for the native transport, installed before the page's scripts run.
// It answers every command from a small model of the native side (runtime state, settings)
// unless the test queued an answer, records every call, and lets the test emit events.

export interface Spec {
  /** Resolve with this JSON value. */
  value?: unknown
  /** Reject with this failure text. */
  error?: string
  /** Apply this runtime-state change (and emit it) before answering. */
  state?: Record<string, unknown>
  /** Keep the call pending until the test releases it. */
  hold?: boolean
}

export interface DoubleSetup {
  state?: Record<string, unknown>
  settings?: Record<string, unknown>
  /** Answers per command, used in order; the last one repeats. */
  responses?: Record<string, Spec | Spec[]>
}

export interface RecordedCall {
  name: string
  args: Record<string, unknown>
}

/** Runs in the page (serialised by addInitScript): keep it self-contained. */
export function installDouble(setup: DoubleSetup): void {
  const clone = <T>(v: T): T => (v === undefined ? v : JSON.parse(JSON.stringify(v)))
  const initial = {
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
  type Handler = (payload: unknown) => void
  type Settle = (spec?: Spec) => void
  const listeners: Record<string, Set<Handler>> = {}
  const queues: Record<string, Spec[]> = {}
  const held: Record<string, Settle[]> = {}
  const d = {
    calls: [] as { name: string; args: Record<string, unknown> }[],
    state: { ...initial, ...clone(setup.state ?? {}) } as Record<string, unknown>,
    settings: clone(setup.settings ?? {}) as Record<string, unknown>,
    emit(event: string, payload: unknown) {
      for (const handler of [...(listeners[event] ?? [])]) handler(clone(payload))
    },
    setState(partial: Record<string, unknown>) {
      const next = { ...d.state, ...clone(partial) }
      if (JSON.stringify(next) === JSON.stringify(d.state)) return
      d.state = next
      d.emit('app-runtime-state-updated', d.state)
    },
    respond(name: string, specs: Spec | Spec[]) {
      queues[name] = Array.isArray(specs) ? [...specs] : [specs]
    },
    heldCount(name: string) {
      return held[name]?.length ?? 0
    },
    release(name: string, spec?: Spec) {
      const settle = held[name]?.shift()
      if (!settle) throw new Error(`no held call of ${name}`)
      settle(spec)
    },
    listenerCount(event: string) {
      return listeners[event]?.size ?? 0
    },
  }
  for (const [name, specs] of Object.entries(setup.responses ?? {})) d.respond(name, specs)

  const builtin = (name: string, args: Record<string, unknown>): unknown => {
    switch (name) {
      case 'get_app_runtime_state':
        return clone(d.state)
      case 'store_get':
        return d.settings[args.key as string] ?? null
      case 'store_set':
        d.settings[args.key as string] = clone(args.value)
        return { success: true }
      case 'check_admin_privilege':
        return true
      case 'config_get_machine_code_detail':
      case 'config_get_all_configs':
      case 'config_update_device_name':
      case 'config_bind_machine_code':
        return { code: 10000, message: 'success', data: null }
      case 'get_update_status':
        return { success: true, updateAvailable: false }
      case 'check_for_updates':
        return { success: true, updateAvailable: false, currentVersion: '0.3.1-beta' }
      case 'set_manual_disconnect':
        d.setState(
          args.isManualDisconnect
            ? { isManualDisconnect: true, hasManuallyDisconnectedThisSession: true }
            : { isManualDisconnect: false },
        )
        return { success: true }
      case 'set_has_tried_auto_connect_on_startup':
        d.setState({ hasTriedAutoConnectOnStartup: args.hasTried })
        return { success: true }
      case 'refresh_service_catalog':
        return { success: true, services: clone(d.state.publishedServices) }
      default:
        return { success: true }
    }
  }

  ;(window as unknown as { __TESSALINE_TRANSPORT__: unknown }).__TESSALINE_TRANSPORT__ = {
    invoke(name: string, args: Record<string, unknown>) {
      d.calls.push({ name, args: clone(args) })
      const queue = queues[name]
      const spec =
        queue && queue.length > 0 ? (queue.length > 1 ? queue.shift() : queue[0]) : undefined
      return new Promise((resolve, reject) => {
        const settle: Settle = (s) => {
          if (s?.state) d.setState(s.state)
          if (s && 'error' in s) reject(s.error)
          else if (s && 'value' in s) resolve(clone(s.value))
          else resolve(builtin(name, args))
        }
        if (spec?.hold) (held[name] ??= []).push((s) => settle(s ?? { ...spec, hold: false }))
        else settle(spec)
      })
    },
    listen(event: string, handler: Handler) {
      ;(listeners[event] ??= new Set()).add(handler)
      return () => listeners[event]?.delete(handler)
    },
    minimise() {
      d.calls.push({ name: '<minimise>', args: {} })
    },
  }
  ;(window as unknown as { __double: typeof d }).__double = d
}
