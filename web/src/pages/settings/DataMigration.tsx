import { useRef, useState } from 'react';
import { Alert, App, Button, Card, Space, Spin, Steps, Tabs, Typography } from 'antd';
import { client } from '../../api/client';
import { saveBlob } from '../../utils/csv';
import {
  count,
  exportFileName,
  failureText,
  parseExportFile,
  type MigrationDoc,
  type MigrationResult,
} from './migration';
import OneClick from './MigrationOneClick';
import { CountGrid, ResultView } from './MigrationResult';
import { exportLocal } from './migrationExport';

/** The manual migration: export this shop to a file, then import a file into the shop signed in. */
function Manual() {
  const { message, modal } = App.useApp();
  const [step, setStep] = useState(0);
  const [exporting, setExporting] = useState(false);
  const [importing, setImporting] = useState(false);
  const [doc, setDoc] = useState<MigrationDoc | null>(null);
  const [result, setResult] = useState<MigrationResult | null>(null);
  const [error, setError] = useState('');
  const fileInput = useRef<HTMLInputElement>(null);

  const exportNow = async () => {
    setExporting(true);
    setError('');
    try {
      setDoc(await exportLocal());
      setStep(1);
      message.success('数据导出成功');
    } catch (err) {
      setError(failureText(err, '导出失败'));
    } finally {
      setExporting(false);
    }
  };

  const readFile = async (file: File | undefined) => {
    if (!file) return;
    setError('');
    const parsed = parseExportFile(await file.text());
    if (parsed.error || !parsed.doc) {
      setError(parsed.error ?? '文件格式错误');
      return;
    }
    setDoc(parsed.doc);
    setStep(1);
    message.success('文件读取成功');
  };

  const importNow = () => {
    if (!doc) return;
    modal.confirm({
      title: '确认导入',
      content: `即将导入 ${count(doc, 'products')} 个商品、${count(doc, 'partners')} 个往来单位、${count(doc, 'doc_headers')} 个单据到当前账套，此操作不可撤销。`,
      okText: '确认导入',
      cancelText: '取消',
      onOk: async () => {
        setImporting(true);
        setError('');
        try {
          const res = await client.post<MigrationResult>('/migrate/import', doc, { timeout: 300000 });
          setResult(res.data as MigrationResult);
          setStep(2);
          message.success('数据迁移成功！');
        } catch (err) {
          setError(failureText(err, '导入失败'));
        } finally {
          setImporting(false);
        }
      },
    });
  };

  const save = () => {
    if (!doc) return;
    saveBlob(new Blob([JSON.stringify(doc)], { type: 'application/json' }), exportFileName());
  };

  const summary: [string, number][] = [
    ['商品', count(doc, 'products')],
    ['往来单位', count(doc, 'partners')],
    ['分类', count(doc, 'categories')],
    ['仓库', count(doc, 'warehouses')],
    ['用户', count(doc, 'users')],
    ['会员', count(doc, 'members')],
    ['单据', count(doc, 'doc_headers')],
    ['POS交易', count(doc, 'pos_transactions')],
    ['库存流水', count(doc, 'inv_stock_logs')],
  ];

  return (
    <>
      <Steps
        current={step}
        items={[
          { title: '导出数据', description: '从本地导出' },
          { title: '确认导入', description: '检查并导入' },
          { title: '完成', description: '迁移完成' },
        ]}
        className="tq-below-xl"
      />
      {error && <Alert type="error" showIcon closable message={error} onClose={() => setError('')} className="tq-below-l" />}
      {step === 0 && (
        <>
          <Alert
            type="info"
            showIcon
            message="使用说明"
            description={
              <div>
                <div>此方式需要手动操作两步：</div>
                <div>
                  <b>第一步：</b>在单机版上导出数据（或上传之前保存的导出文件）。
                </div>
                <div>
                  <b>第二步：</b>在网络版上登录后，上传导出文件进行导入。
                </div>
              </div>
            }
            className="tq-below-l"
          />
          <Space>
            <Button type="primary" loading={exporting} onClick={exportNow}>
              从当前数据库导出
            </Button>
            <Button onClick={() => fileInput.current?.click()}>上传导出文件</Button>
            <input
              ref={fileInput}
              type="file"
              accept=".json"
              style={{ display: 'none' }}
              data-testid="tq-migrate-file"
              onChange={(e) => {
                void readFile(e.target.files?.[0]);
                e.target.value = '';
              }}
            />
          </Space>
        </>
      )}
      {step === 1 && (
        <Spin spinning={importing} tip="正在导入数据，请勿关闭页面...">
          <Typography.Title level={5}>导出数据概览</Typography.Title>
          <CountGrid cells={summary} />
          <Space className="tq-above-xl">
            <Button type="primary" onClick={importNow}>
              导入到当前账套
            </Button>
            <Button onClick={save}>保存为文件</Button>
            <Button
              onClick={() => {
                setDoc(null);
                setStep(0);
              }}
            >
              返回
            </Button>
          </Space>
        </Spin>
      )}
      {step === 2 && result && <ResultView result={result} />}
    </>
  );
}

export default function DataMigration() {
  return (
    <Card title="数据迁移 — 单机版升级网络版">
      <Tabs
        items={[
          { key: 'oneclick', label: '一键升级', children: <OneClick /> },
          { key: 'manual', label: '手动迁移', children: <Manual /> },
        ]}
      />
    </Card>
  );
}
