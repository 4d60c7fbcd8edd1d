import { describe, expect, it } from 'vitest'
import type { SpeedTestResponse } from '@/bridge/types'
import { randomDeviceName, NAME_ADJECTIVES, NAME_NOUNS } from '@/utils/deviceName'
import { normalizeServers, sameServerName, sortServers } from '@/utils/servers'
import { latenciesFromResults, speedTestSummary } from '@/utils/speedTest'

const server = (name: string) => ({ server_id: name, server_name: name })

describe('server order', () => {
  it('puts primary servers first, then backups, then the rest, by name within a group', () => {
    const input = [
      server('东京 备用节点'),
      server('z-other'),
      server('HK PRIMARY'),
      server('上海主节点'),
    ]
    const sorted = sortServers(input).map((s) => s.server_name)
    const primaries = ['HK PRIMARY', '上海主节点'].sort((a, b) => a.localeCompare(b))
    expect(sorted).toEqual([...primaries, '东京 备用节点', 'z-other'])
    expect(input[0]!.server_name).toBe('东京 备用节点')
  })

  it('ranks backup words and sorts the rest by name', () => {
    const sorted = sortServers([server('b'), server('Backup-1'), server('a')]).map(
      (s) => s.server_name,
    )
    expect(sorted).toEqual(['Backup-1', 'a', 'b'])
  })
})

describe('server list from a snapshot', () => {
  it('reads camelCase and snake_case entries alike and drops broken ones', () => {
    expect(
      normalizeServers([
        { server_id: 'a', server_name: 'A', last_updated: '2026-01-01' },
        { serverId: 'b', serverName: 'B', lastUpdated: 5 },
        { server_id: 'c' },
        { server_id: 4, server_name: 'D' },
        null,
      ]),
    ).toEqual([
      { server_id: 'a', server_name: 'A', last_updated: '2026-01-01' },
      { server_id: 'b', server_name: 'B' },
    ])
  })
  it('treats a non-list as empty', () => {
    expect(normalizeServers({ server_id: 'a' })).toEqual([])
    expect(normalizeServers(undefined)).toEqual([])
  })
  it('compares names trimmed, never matching an empty name', () => {
    expect(sameServerName(' 东京 ', '东京')).toBe(true)
    expect(sameServerName('  ', '')).toBe(false)
    expect(sameServerName(null, null)).toBe(false)
  })
})

describe('speed test', () => {
  const answer = (results: SpeedTestResponse['results'], counts: number[]): SpeedTestResponse => ({
    success: true,
    results,
    totalServers: counts[0]!,
    successCount: counts[1]!,
    timeoutCount: counts[2]!,
    failCount: counts[3]!,
  })

  it('maps each listed server by its result', () => {
    const { latencies, states } = latenciesFromResults(
      ['fast', 'slow', 'frac', 'timeout', 'error', 'missing'],
      answer(
        [
          { serverId: 'fast', ping: 42.4 },
          { serverId: 'slow', ping: 1250 },
          { serverId: 'frac', ping: 42.5 },
          { serverId: 'timeout', ping: null, timeout: true },
          { serverId: 'error', ping: null, error: 'refused' },
        ],
        [5, 3, 1, 1],
      ),
    )
    expect(latencies).toEqual({
      fast: 42,
      slow: 999,
      frac: 43,
      timeout: 999,
      error: 999,
      missing: 999,
    })
    expect(states).toEqual({
      fast: 'completed',
      slow: 'completed',
      frac: 'completed',
      timeout: 'completed',
      error: 'failed',
      missing: 'failed',
    })
  })

  it.each([
    [[3, 3, 0, 0], 'success', '测速完成，全部 3 个节点均可用'],
    [[5, 2, 2, 1], 'info', '测速完成，2/5 个节点可用，3 个节点超时或失败'],
    [[4, 0, 4, 0], 'warning', '测速完成，全部 4 个节点均超时或无法访问'],
  ])('summary for %j', (counts, kind, text) => {
    expect(speedTestSummary(answer([], counts))).toEqual({ kind, text })
  })
})

describe('random device name', () => {
  it('is one listed adjective directly followed by one listed noun', () => {
    const names = new Set<string>()
    for (let i = 0; i < 500; i++) {
      const name = randomDeviceName()
      expect(name).toHaveLength(5)
      const adjective = NAME_ADJECTIVES.find((a) => name.startsWith(a))
      expect(adjective).toBeDefined()
      expect(NAME_NOUNS).toContain(name.slice(adjective!.length))
      names.add(name)
    }
    expect(names.size).toBeGreaterThan(50)
    expect(randomDeviceName(() => 0)).toBe('沉稳的云雀')
    expect(randomDeviceName(() => 0.999999)).toBe('专注的流萤')
  })
})
