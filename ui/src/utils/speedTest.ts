// What a speed-test answer means for the node cards and the summary toast.
import type { SpeedTestResponse } from '@/bridge/types'

export type PingState = 'pinging' | 'completed' | 'failed'

export function latenciesFromResults(
  serverIds: readonly string[],
  response: SpeedTestResponse,
): { latencies: Record<string, number>; states: Record<string, PingState> } {
  const latencies: Record<string, number> = {}
  const states: Record<string, PingState> = {}
  for (const id of serverIds) {
    const result = response.results.find((item) => item.serverId === id)
    if (!result) {
      latencies[id] = 999
      states[id] = 'failed'
    } else if (typeof result.ping === 'number') {
      latencies[id] = result.ping >= 999 ? 999 : Math.round(result.ping)
      states[id] = 'completed'
    } else {
      latencies[id] = 999
      states[id] = result.timeout ? 'completed' : 'failed'
    }
  }
  return { latencies, states }
}

export function speedTestSummary(response: SpeedTestResponse): {
  kind: 'success' | 'info' | 'warning'
  text: string
} {
  const { totalServers, successCount, timeoutCount, failCount } = response
  if (successCount === totalServers) {
    return { kind: 'success', text: `测速完成，全部 ${totalServers} 个节点均可用` }
  }
  if (successCount > 0) {
    const failed = timeoutCount + failCount
    return {
      kind: 'info',
      text: `测速完成，${successCount}/${totalServers} 个节点可用，${failed} 个节点超时或失败`,
    }
  }
  return { kind: 'warning', text: `测速完成，全部 ${totalServers} 个节点均超时或无法访问` }
}
