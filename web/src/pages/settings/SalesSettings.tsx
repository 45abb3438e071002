import { ReloadOutlined } from '@ant-design/icons';
import { Alert, App, Button, Card, Select, Space, Spin, Switch, Tooltip, Typography } from 'antd';
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import {
  getSalesSettings,
  listPrinters,
  saveSalesSettings,
  type PrinterList,
  type SalesSettings as Values,
} from '../../api/settings';
import {
  DEFAULT_SALES_SETTINGS,
  NO_PRINTER_TEXT,
  printerOptions,
  printRouteText,
  readSalesSettings,
  sameSettings,
} from './salesSettingsLogic';

const SWITCHES: { key: keyof Values; title: string; text: string }[] = [
  {
    key: 'flat_purchase_sell',
    title: '平进平出',
    text: '采购入库单审核后，将每行的进货价同步为该商品的零售价。',
  },
  {
    key: 'use_last_purchase_price',
    title: '记住上次进货价',
    text: '新建采购单据时，默认进货价取该商品最近一次已审核采购入库的价格；没有时取商品自身的进货价。',
  },
  {
    key: 'disallow_negative_stock_sale',
    title: '禁止零/负库存销售',
    text: 'POS 收银结算和销售出库审核时，库存为 0、负数或少于销售数量将被拒绝；采购、库存调整与调拨不受影响。',
  },
  {
    key: 'pos_auto_print',
    title: '结算后自动打印小票',
    text: 'POS 结算成功后自动打印小票；关闭时弹出小票预览，手动点击打印。',
  },
];

export default function SalesSettings() {
  const { message } = App.useApp();
  const [saved, setSaved] = useState<Values>(DEFAULT_SALES_SETTINGS);
  const [values, setValues] = useState<Values>(DEFAULT_SALES_SETTINGS);
  const [loading, setLoading] = useState(false);
  const [saving, setSaving] = useState(false);
  const [printers, setPrinters] = useState<PrinterList | null>(null);
  const [printerFailure, setPrinterFailure] = useState('');
  const [scanning, setScanning] = useState(false);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const res = await getSalesSettings();
      const v = readSalesSettings(res.data);
      setSaved(v);
      setValues(v);
    } catch (err) {
      message.error(errorText(err, '加载失败'));
    } finally {
      setLoading(false);
    }
  }, [message]);

  const scan = useCallback(async () => {
    setScanning(true);
    try {
      const res = await listPrinters();
      setPrinters(res.data ?? null);
      setPrinterFailure('');
    } catch (err) {
      // The till's printer list is optional here: without it the choice is just empty, and the note
      // says why (the cloud server, for one, prints on no printer).
      setPrinters(null);
      setPrinterFailure(errorText(err, '读取打印机失败'));
    } finally {
      setScanning(false);
    }
  }, []);

  useEffect(() => {
    void load();
    void scan();
  }, [load, scan]);

  const save = async () => {
    setSaving(true);
    try {
      await saveSalesSettings(values);
      message.success('保存成功');
      setSaved(values);
    } catch (err) {
      message.error(errorText(err, '保存失败'));
    } finally {
      setSaving(false);
    }
  };

  const { options, found } = printerOptions(printers, values.pos_default_printer);
  const changed = !sameSettings(values, saved);

  return (
    <Card>
      <Space className="tq-page-head">
        <Typography.Title level={4}>
          销售设置
        </Typography.Title>
        <Space>
          <Button disabled={saving} onClick={() => void load()}>
            刷新
          </Button>
          <Button type="primary" disabled={!changed} loading={saving} onClick={save}>
            保存
          </Button>
        </Space>
      </Space>
      <Spin spinning={loading}>
        <Alert
          type="info"
          showIcon
          className="tq-below-l"
          message="价格体系"
          description="以下设置会影响采购入库审核与采购单据创建的价格策略，仅本租户生效。"
        />
        <Space direction="vertical" size="large" className="tq-stack">
          {SWITCHES.map((s) => (
            <div key={s.key}>
              <Space>
                <Typography.Text strong>{s.title}</Typography.Text>
                <Switch
                  checkedChildren="开"
                  unCheckedChildren="关"
                  checked={values[s.key] as boolean}
                  onChange={(on) => setValues((v) => ({ ...v, [s.key]: on }))}
                />
              </Space>
              <div>
                <Typography.Text type="secondary">{s.text}</Typography.Text>
              </div>
            </div>
          ))}
          <div>
            <Space>
              <Typography.Text strong>默认小票打印机</Typography.Text>
              <Select
                style={{ width: 280 }}
                placeholder="选择热敏打印机"
                value={values.pos_default_printer}
                options={options}
                onChange={(p: string) => setValues((v) => ({ ...v, pos_default_printer: p ?? '' }))}
              />
              <Tooltip title="重新扫描本机安装的打印机">
                <Button icon={<ReloadOutlined />} loading={scanning} onClick={() => void scan()} />
              </Tooltip>
            </Space>
            <div>
              <Typography.Text type="secondary" className="tq-print-route">
                {printRouteText(printers, printerFailure)}
              </Typography.Text>
            </div>
            <div>
              {printerFailure ? null : found === 0 ? (
                <Typography.Text type="warning">{NO_PRINTER_TEXT}然后点击重新扫描。</Typography.Text>
              ) : (
                <Typography.Text type="secondary">已发现 {found} 台打印机。</Typography.Text>
              )}
            </div>
          </div>
        </Space>
      </Spin>
    </Card>
  );
}
