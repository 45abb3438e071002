import { Form, Input, InputNumber, Select, Space, Switch } from 'antd';
import type { FormInstance } from 'antd';
import { CHANNELS, PLATFORMS } from './appVersionLogic';

/** The boxes of the upload dialog. */
export interface UploadForm {
  package_name: string;
  platform: string;
  version: string;
  version_code?: number | string;
  min_version?: string;
  changelog?: string;
  force_update?: boolean;
  is_published?: boolean;
}

/** The boxes of the edit dialog: the upload's, and where the package lies. */
export interface EditForm extends UploadForm {
  download_url?: string;
  file_name?: string;
  file_size?: number;
  build_date?: string;
}

export const channelOptions = CHANNELS.map((c) => ({ value: c.value, label: c.label }));

/** The channel picker; picking a channel made for one platform picks that platform too. */
export function channelPicker(form: FormInstance<UploadForm>) {
  const onPick = (v: string) => {
    const preset = CHANNELS.find((c) => c.value === v)?.platform;
    if (preset) form.setFieldsValue({ platform: preset });
  };
  return <Select options={channelOptions} onChange={onPick} />;
}

/**
 * The boxes both dialogs show, in one place so the two cannot drift apart. The upload takes the
 * version code as text (left empty, the server derives it); the edit takes a number.
 */
export function VersionFields({ numericCode, publishLabel }: { numericCode: boolean; publishLabel: string }) {
  return (
    <>
      <Form.Item label="平台" name="platform" rules={[{ required: true }]}>
        <Select options={PLATFORMS} />
      </Form.Item>
      <Form.Item label="版本号" name="version" rules={[{ required: true, message: '如 1.1.4' }]}>
        <Input placeholder="1.1.4" />
      </Form.Item>
      <Form.Item label="versionCode" name="version_code">
        {numericCode ? (
          <InputNumber style={{ width: '100%' }} placeholder="可留空 (自动从版本号推算)" />
        ) : (
          <Input placeholder="可留空 (自动从版本号推算)" />
        )}
      </Form.Item>
      <Form.Item label="最低兼容版本 (低于此版本强制更新)" name="min_version">
        <Input placeholder="0.0.0" />
      </Form.Item>
      <Form.Item label="更新日志" name="changelog">
        <Input.TextArea rows={4} placeholder="支持多行, 客户端会原样展示" />
      </Form.Item>
      <Space size="large">
        <Form.Item label="强制更新" name="force_update" valuePropName="checked">
          <Switch />
        </Form.Item>
        <Form.Item label={publishLabel} name="is_published" valuePropName="checked">
          <Switch />
        </Form.Item>
      </Space>
    </>
  );
}
