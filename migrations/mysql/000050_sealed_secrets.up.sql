-- API and webhook secrets are stored sealed (nonce, ciphertext and tag in base64), which is longer
-- than the secret itself: the columns take any length.
ALTER TABLE sys_api_key MODIFY api_secret TEXT NOT NULL;
ALTER TABLE sys_webhook MODIFY secret TEXT;
