// The keyboard pages' calls bound to the front-end's one service connection.
import { followTopic, invokeDaemonCommand } from "../daemon";
import type { KeyboardService } from "./service";

export const daemonKeyboardService: KeyboardService = {
  invoke: invokeDaemonCommand as KeyboardService["invoke"],
  follow: (topic, onEvent, extra) => followTopic(topic, onEvent, extra),
};
