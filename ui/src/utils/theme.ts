export type Theme = 'system' | 'light' | 'dark'

/** "system" leaves the choice to the OS preference; any other value forces that palette. */
export function applyTheme(theme: string): void {
  const root = document.documentElement
  if (!theme || theme === 'system') root.removeAttribute('data-theme')
  else root.setAttribute('data-theme', theme)
}
