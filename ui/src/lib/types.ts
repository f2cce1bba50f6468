// The records the native side answers with, as the screens of this layer read them: the
// contract's own types, under the names the screens know them by.
export type {
  ActivityEntry,
  AppStatus,
  BackupDrive,
  BackupSummary,
  FoundBackup,
  LastBackup,
  NewPerson,
  PersonUpdate,
  SessionInfo,
  SetupInput,
  ShopSettings,
  StaffMember,
  ThisDevice as DeviceInfo,
  StaffRow as Person,
} from "./generated/contract";

// Records of subsystems whose screens live elsewhere stay open here.
export type Json = Record<string, unknown>;
