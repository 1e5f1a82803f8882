// The cloud's account answers as the account client reads them. Fields the cloud may leave out
// or send as null are optional; a field of the wrong kind fails the answer.
import * as v from "valibot";

const text = v.nullish(v.string());

// GET and PATCH /api/v2/account/profile.
export const profileAnswer = v.looseObject({
  email: text,
  pen_name: text,
  name: text,
  timezone: text,
  bio: text,
  location: text,
  slug: text,
  is_public: v.nullish(v.boolean()),
  facebook: text,
  twitter: text,
  linkedin: text,
});

const deviceEntry = v.looseObject({
  udid: text,
  family: text,
  nickname: text,
  family_name: text,
  registered_at: text,
  last_seen_at: text,
  firmware_version: text,
});

// GET /api/v2/devices: the list, bare or under `devices`.
export const devicesAnswer = v.union([v.array(deviceEntry), v.looseObject({ devices: v.array(deviceEntry) })]);
