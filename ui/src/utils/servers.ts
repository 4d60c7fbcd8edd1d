// The server list: reading it from a snapshot and the order the node selector shows.
import type { ServerSummary } from '@/bridge/types'

export function serverRank(name: string): number {
  const lower = name.toLowerCase()
  if (lower.includes('主节点') || lower.includes('primary')) return 0
  if (lower.includes('备用节点') || lower.includes('backup')) return 1
  return 2
}

/** Primary servers first, then backups, then the rest; by name within each group. */
export function sortServers(servers: readonly ServerSummary[]): ServerSummary[] {
  return [...servers].sort(
    (a, b) =>
      serverRank(a.server_name) - serverRank(b.server_name) ||
      a.server_name.localeCompare(b.server_name),
  )
}

/** Reads a snapshot's server list, accepting camelCase keys too and dropping broken entries. */
export function normalizeServers(value: unknown): ServerSummary[] {
  if (!Array.isArray(value)) return []
  const servers: ServerSummary[] = []
  for (const entry of value) {
    if (typeof entry !== 'object' || entry === null) continue
    const raw = entry as Record<string, unknown>
    const id = raw.server_id ?? raw.serverId
    const name = raw.server_name ?? raw.serverName
    if (typeof id !== 'string' || typeof name !== 'string') continue
    const updated = raw.last_updated ?? raw.lastUpdated
    servers.push(
      typeof updated === 'string'
        ? { server_id: id, server_name: name, last_updated: updated }
        : { server_id: id, server_name: name },
    )
  }
  return servers
}

/** Both names trimmed; equal only when the first is not empty. */
export function sameServerName(a: string | null | undefined, b: string | null | undefined) {
  const left = (a ?? '').trim()
  return left !== '' && left === (b ?? '').trim()
}
