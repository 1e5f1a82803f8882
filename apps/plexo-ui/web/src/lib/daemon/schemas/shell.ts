// Answers of the desktop shell's own commands.
import * as v from "valibot";

// repair_daemon: what the repair did, and the step left to the user.
export const repairOutcome = v.looseObject({
  ok: v.boolean(),
  message: v.optional(v.string(), ""),
  action: v.nullish(v.picklist(["loginItems", "moveToApplications", "reinstall"]), null),
});
