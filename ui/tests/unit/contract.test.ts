import { describe, expect, it } from 'vitest'
import contract from '@contract'
import { APP_VERSION, Commands, Events } from '@/bridge/names'

describe('names shared with the native program', () => {
  it('uses exactly the contract commands', () => {
    const contractCommands = [
      ...contract.commands.asynchronous,
      ...contract.commands.synchronous,
    ].sort()
    expect(Object.values(Commands).sort()).toEqual(contractCommands)
  })
  it('uses exactly the contract events', () => {
    expect(Object.values(Events).sort()).toEqual([...contract.events].sort())
  })
  it('shows the contract version', () => {
    expect(APP_VERSION).toBe(contract.version)
  })
})
