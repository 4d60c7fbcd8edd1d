export const NAME_ADJECTIVES = [
  '沉稳的',
  '灵巧的',
  '敏捷的',
  '安静的',
  '清爽的',
  '快乐的',
  '热心的',
  '可靠的',
  '机智的',
  '勇敢的',
  '温柔的',
  '专注的',
] as const

export const NAME_NOUNS = [
  '云雀',
  '海风',
  '星河',
  '极光',
  '山岚',
  '白鹭',
  '行者',
  '松果',
  '小熊',
  '月光',
  '麦田',
  '流萤',
] as const

function pick<T>(list: readonly T[], random: () => number): T {
  return list[Math.min(list.length - 1, Math.floor(random() * list.length))] as T
}

/** An adjective directly followed by a noun, each chosen uniformly. */
export function randomDeviceName(random: () => number = Math.random): string {
  return pick(NAME_ADJECTIVES, random) + pick(NAME_NOUNS, random)
}
