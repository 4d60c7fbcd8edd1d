import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router'
// The page every start shows first comes with the main bundle: loaded on demand it would be
// fetched only once the router runs, one more round trip before the first paint.
import LoginInitialize from '@/pages/LoginInitialize.vue'

const mainPage = (title: string, index: number) => ({ title, showInBreadcrumb: true, index })

export const routes: RouteRecordRaw[] = [
  { path: '/', redirect: '/initialize' },
  {
    path: '/initialize',
    name: 'LoginInitialize',
    component: LoginInitialize,
  },
  {
    path: '/processing',
    name: 'LoginProcessing',
    component: () => import('@/pages/LoginProcessing.vue'),
  },
  {
    path: '/register',
    name: 'LoginEnterName',
    component: () => import('@/pages/LoginEnterName.vue'),
  },
  {
    path: '/server-error',
    name: 'ServerError',
    component: () => import('@/pages/ServerError.vue'),
  },
  {
    path: '/require-admin',
    name: 'RequireAdmin',
    component: () => import('@/pages/RequireAdmin.vue'),
  },
  {
    path: '/',
    component: () => import('@/components/layout/MainLayout.vue'),
    children: [
      {
        path: 'node-selector',
        name: 'NodeSelector',
        component: () => import('@/pages/NodeSelector.vue'),
        meta: mainPage('节点选择', 1),
      },
      {
        path: 'connected',
        name: 'Connected',
        component: () => import('@/pages/Connected.vue'),
        meta: mainPage('连接详情', 2),
      },
      {
        path: 'service-center',
        name: 'ServiceCenter',
        component: () => import('@/pages/ServiceCenter.vue'),
        meta: mainPage('服务中心', 3),
      },
      {
        path: 'settings',
        name: 'Settings',
        component: () => import('@/pages/Settings.vue'),
        meta: mainPage('设置', 4),
      },
    ],
  },
]

export function createAppRouter() {
  return createRouter({ history: createWebHashHistory(), routes })
}
