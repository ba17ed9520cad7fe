// The page's typed calls of the back end's commands. Their names, arguments and answers come from
// the command table: the build writes them into its own tree (commands.gen.ts of
// tools/command_contract), which this module reads as "@contract/commands". A name, an argument or a
// use of an answer that the table does not have is a type error.
import { COMMAND_NAMES, type CommandAnswers, type CommandArgs, type CommandName } from '@contract/commands';
import { invokeCommand } from './ipc';

export * from '@contract/commands';

/** The answer of a command, as the table declares it. */
export type Answer<N extends CommandName> = CommandAnswers[N];

type Call<N extends CommandName> = {} extends CommandArgs[N]
  ? (args?: CommandArgs[N]) => Promise<Answer<N>>
  : (args: CommandArgs[N]) => Promise<Answer<N>>;

/** One typed call per command: `commands.get_event({ eventId })` resolves with an `EventResponse`. */
export const commands = Object.fromEntries(
  COMMAND_NAMES.map((name) => [name, (args: object = {}) => invokeCommand(name, args)]),
) as { [N in CommandName]: Call<N> };
