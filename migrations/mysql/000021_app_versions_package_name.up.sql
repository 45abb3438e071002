-- The update channel (package) of a build. Existing builds take the package of their platform.

ALTER TABLE app_versions ADD COLUMN package_name VARCHAR(191) NOT NULL DEFAULT '';

CREATE INDEX IF NOT EXISTS idx_app_versions_package_platform_published ON app_versions (package_name, platform, is_published, version_code);

UPDATE app_versions SET package_name = CASE platform
        WHEN 'android' THEN 'com.morvel.standalone'
        WHEN 'harmony' THEN 'com.morvel.erp'
        WHEN 'windows' THEN 'com.morvel.desktop.standalone'
        ELSE package_name
    END
    WHERE package_name = '' AND platform IN ('android', 'harmony', 'windows');
