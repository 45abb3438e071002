-- Ending a user's sessions (disabled, deleted, password changed or reset) raises the user's session
-- version. Tokens carry the version they were issued under and are refused once it is behind.
ALTER TABLE sys_user ADD COLUMN token_version INTEGER NOT NULL DEFAULT 0;
