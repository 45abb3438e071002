import { useState } from 'react';
import { App, Form, Modal, Progress, Upload } from 'antd';
import type { UploadFile } from 'antd/es/upload/interface';
import { InboxOutlined } from '@ant-design/icons';
import { errorText } from '../../api/errors';
import { uploadAppVersion } from '../../api/platform';
import { channelPicker, VersionFields, type UploadForm } from './AppVersionFields';

const ACCEPT = '.apk,.aab,.ipa,.exe,.wgt,.zip,.gz,.hap';

/** The upload dialog: a package file and its version, sent with the upload's progress shown. */
export function useAppVersionUpload(onUploaded: () => void) {
  const { message } = App.useApp();
  const [open, setOpen] = useState(false);
  const [file, setFile] = useState<File | null>(null);
  const [progress, setProgress] = useState(0);
  const [uploading, setUploading] = useState(false);
  const [form] = Form.useForm<UploadForm>();

  const start = () => {
    setFile(null);
    setProgress(0);
    setOpen(true);
  };

  const submit = async () => {
    const values = await form.validateFields();
    if (!file) {
      message.error('请选择安装包文件');
      return;
    }
    const body = new FormData();
    body.append('file', file);
    if (values.package_name) body.append('package_name', values.package_name);
    body.append('platform', values.platform);
    body.append('version', values.version);
    if (values.version_code !== undefined && values.version_code !== null && String(values.version_code) !== '')
      body.append('version_code', String(values.version_code));
    if (values.min_version) body.append('min_version', values.min_version);
    if (values.changelog) body.append('changelog', values.changelog);
    if (values.force_update) body.append('force_update', 'true');
    if (values.is_published) body.append('is_published', 'true');
    setUploading(true);
    setProgress(0);
    try {
      await uploadAppVersion(body, setProgress);
      message.success('上传成功');
      setOpen(false);
      onUploaded();
    } catch (err) {
      message.error(errorText(err, '上传失败'));
    } finally {
      setUploading(false);
    }
  };

  const uploadList: UploadFile[] = file ? [{ uid: '1', name: file.name, status: 'done' }] : [];

  const dialog = (
    <Modal
      title="上传新版本"
      width={620}
      open={open}
      maskClosable={false}
      closable={!uploading}
      okText={uploading ? `上传中 ${progress}%` : '上传并发布'}
      confirmLoading={uploading}
      cancelButtonProps={{ disabled: uploading }}
      onOk={() => void submit()}
      onCancel={() => !uploading && setOpen(false)}
      destroyOnClose
    >
      <Form
        form={form}
        layout="vertical"
        preserve={false}
        initialValues={{ package_name: 'com.morvel.standalone', platform: 'android', min_version: '0.0.0', is_published: true }}
      >
        <Form.Item
          label="发布频道 (package_name)"
          name="package_name"
          rules={[{ required: true, message: '请选择产品频道' }]}
          extra="同一频道 + 平台下发布的最新版本会推送给该产品的客户端"
        >
          {channelPicker(form)}
        </Form.Item>
        <Form.Item label="安装包文件">
          <Upload.Dragger
            accept={ACCEPT}
            maxCount={1}
            fileList={uploadList}
            beforeUpload={(f) => {
              setFile(f);
              return false;
            }}
            onRemove={() => setFile(null)}
          >
            <p className="ant-upload-drag-icon">
              <InboxOutlined />
            </p>
            <p>点击或拖拽文件到此处上传</p>
            <p className="ant-upload-hint">支持 APK / IPA / EXE / HAP / WGT, 单文件最大 200 MB 建议</p>
          </Upload.Dragger>
        </Form.Item>
        <VersionFields numericCode={false} publishLabel="立即发布" />
      </Form>
      {uploading || progress > 0 ? <Progress percent={progress} /> : null}
    </Modal>
  );

  return { start, dialog };
}
