// Sample records as the native side sends them.
export const SERVERS = [
  { server_id: 's-other', server_name: 'Frankfurt' },
  { server_id: 's-backup', server_name: '东京 备用节点' },
  { server_id: 's-primary', server_name: 'HK PRIMARY' },
  { server_id: 's-main', server_name: '上海主节点', last_updated: '2026-01-01T00:00:00Z' },
]

export const CONNECTED = {
  deviceName: '安静的白鹭',
  servers: SERVERS,
  isConnected: true,
  connectedTime: null as number | null,
  connectedServerId: 's-main',
  connectedServerName: '上海主节点',
  connectedIp: '172.23.0.5',
  lyrConnectedStatus: 'connected',
}

export const SERVICE = {
  serverId: 's-main',
  serverName: '上海主节点',
  publisherDeviceName: 'nas',
  publisherVekIp: '172.23.0.9',
  serviceId: 'web',
  serviceName: 'NAS 管理页',
  description: '家里的 NAS',
  accessMode: 'http',
  endpoints: ['http://172.23.0.9:5000/', 'http://172.23.0.9:5001/'],
  updatedAt: 0,
}

export const XSS = '<img src=x onerror=alert(1)>'
