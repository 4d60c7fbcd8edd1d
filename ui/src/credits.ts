// Credited parties of the "开发者说明" dialog. These are build settings: change them here.
export interface CreditLine {
  role: string
  text: string
  url: string | string[]
}

export const CREDITS: CreditLine[] = [
  { role: '产品', text: 'Dorvani', url: 'https://dorvani.example/' },
  { role: 'UI 设计', text: 'Dorvani Design', url: 'https://dorvani.example/design' },
  { role: '客户端', text: 'Tessaline 客户端团队', url: 'https://dorvani.example/client' },
  { role: '服务端', text: 'Tessaline 服务端团队', url: 'https://dorvani.example/server' },
  {
    role: '感谢开源项目',
    text: 'LYR 组网内核 · GTK / WebKitGTK',
    url: ['https://dorvani.example/lyr', 'https://webkitgtk.org/'],
  },
  { role: '服务状态页', text: '点击访问', url: 'https://status.dorvani.example/' },
]
