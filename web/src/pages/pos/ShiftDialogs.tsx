import { Alert, App, Descriptions, Form, Input, InputNumber, Modal, Typography } from 'antd';
import { useState } from 'react';
import { errorText } from '../../api/errors';
import { endShift, startShift, type PosShift } from '../../api/pos';
import { formatMoney } from '../../utils/format';
import { showStamp } from '../../utils/time';
import { roundTwo } from './posLogic';
import { TONE } from '../../utils/tones';

// The opening float is kept with the shift, so the count at the close leaves it out of the takings in
// whichever browser closes it. A shift opened before shifts kept it has none (null): nobody knows it.
export const openingFloat = (shift: PosShift): number | null =>
  shift.opening_float == null ? null : Number(shift.opening_float) || 0;

export function OpenShiftModal({
  open,
  cashierName,
  onClose,
  onOpened,
}: {
  open: boolean;
  cashierName: string;
  onClose: () => void;
  onOpened: (s: PosShift) => void;
}) {
  const { message } = App.useApp();
  const [saving, setSaving] = useState(false);
  const [form] = Form.useForm<{ opening: number }>();
  const submit = async () => {
    const v = await form.validateFields().catch(() => null);
    if (!v) return;
    setSaving(true);
    try {
      const res = await startShift({ cashier_name: cashierName, opening_float: roundTwo(Number(v.opening) || 0) });
      const s = res.data;
      message.success(`已开班 ${s?.shift_no ?? ''}`);
      onOpened(s);
    } catch (err) {
      message.error(errorText(err, '开班失败'));
    } finally {
      setSaving(false);
    }
  };
  return (
    <Modal open={open} title="开班" okText="开班" onOk={submit} onCancel={onClose} confirmLoading={saving} forceRender>
      <Typography.Paragraph>收银员：{cashierName}</Typography.Paragraph>
      <Form form={form} layout="vertical" initialValues={{ opening: 0 }}>
        <Form.Item
          label="备用金(开班时抽屉内的现金)"
          name="opening"
          rules={[{ type: 'number', min: 0, message: '备用金不能为负' }]}
        >
          <InputNumber precision={2} style={{ width: '100%' }} addonBefore="¥" autoFocus />
        </Form.Item>
      </Form>
    </Modal>
  );
}

/**
 * Why the drawer can be short by a refund: the expected cash counts the cash taken for sales only.
 * Refunds carry no payment method, so nobody can tell which of them were paid out of the drawer.
 */
export const REFUND_NOTE = '退款未计入应收现金：退款不记支付方式，系统无法得知哪笔从钱箱付出。现金退款会让差额少同样的金额。';

/** The figures of an ended shift. */
export function ShiftFigures({ shift }: { shift: PosShift }) {
  const float = openingFloat(shift);
  return (
    <>
      <Descriptions size="small" column={2} bordered>
        <Descriptions.Item label="班次号">{shift.shift_no}</Descriptions.Item>
        <Descriptions.Item label="收银员">{shift.cashier_name || '-'}</Descriptions.Item>
        <Descriptions.Item label="开班时间">{showStamp('pos_shift', 'start_time', shift.start_time)}</Descriptions.Item>
        <Descriptions.Item label="交班时间">{showStamp('pos_shift', 'end_time', shift.end_time)}</Descriptions.Item>
        <Descriptions.Item label="交易笔数">{shift.total_txn_count}</Descriptions.Item>
        <Descriptions.Item label="销售额">¥{formatMoney(shift.total_sales)}</Descriptions.Item>
        <Descriptions.Item label="备用金">{float == null ? '未记录' : `¥${formatMoney(float)}`}</Descriptions.Item>
        <Descriptions.Item label="实收现金">¥{formatMoney(shift.cash_actual)}</Descriptions.Item>
        <Descriptions.Item label="应收现金">¥{formatMoney(shift.cash_expected)}</Descriptions.Item>
        <Descriptions.Item label="退款额(未计入应收)">¥{formatMoney(shift.total_refunds)}</Descriptions.Item>
        <Descriptions.Item label="差额" span={2}>
          <span style={{ color: Number(shift.cash_diff) < 0 ? TONE.danger : Number(shift.cash_diff) > 0 ? TONE.warning : undefined }}>
            ¥{formatMoney(shift.cash_diff)}
          </span>
        </Descriptions.Item>
      </Descriptions>
      {Number(shift.total_refunds) > 0 && (
        <Alert className="tq-refund-note tq-above-m" type="info" showIcon  message={REFUND_NOTE} />
      )}
    </>
  );
}

/**
 * Close of a shift: the cashier counts the whole drawer; the opening float is taken off so the
 * server compares the takings with the cash sales of the shift. A shift whose float nobody knows asks
 * for it rather than counting it as takings.
 */
export function CloseShiftModal({
  shift,
  onClose,
  onEnded,
}: {
  shift: PosShift | null;
  onClose: () => void;
  onEnded: (s: PosShift) => void;
}) {
  const { message } = App.useApp();
  const [saving, setSaving] = useState(false);
  const [ended, setEnded] = useState<PosShift | null>(null);
  const [form] = Form.useForm<{ counted: number; float?: number; remark?: string }>();
  const kept = shift ? openingFloat(shift) : null;

  const submit = async () => {
    if (!shift) return;
    if (ended) {
      setEnded(null);
      onClose();
      return;
    }
    const v = await form.validateFields().catch(() => null);
    if (!v) return;
    setSaving(true);
    const float = kept ?? roundTwo(Number(v.float));
    try {
      const res = await endShift(shift.id, {
        cash_actual: roundTwo(Number(v.counted) - float),
        remark: v.remark?.trim() || undefined,
        ...(kept == null ? { opening_float: float } : {}),
      });
      message.success('交班成功');
      setEnded(res.data);
      onEnded(res.data);
    } catch (err) {
      message.error(errorText(err, '交班失败'));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      open={!!shift}
      width={640}
      title={ended ? '交班结果' : '交班'}
      okText={ended ? '完成' : '确认交班'}
      onOk={submit}
      onCancel={() => {
        setEnded(null);
        onClose();
      }}
      cancelButtonProps={ended ? { style: { display: 'none' } } : undefined}
      confirmLoading={saving}
      destroyOnClose
      forceRender
    >
      {ended ? (
        <ShiftFigures shift={ended} />
      ) : (
        <Form form={form} layout="vertical" preserve={false}>
          <Typography.Paragraph>
            班次 {shift?.shift_no}，开班于 {showStamp('pos_shift', 'start_time', shift?.start_time)}
            {kept != null && kept > 0 ? `，备用金 ¥${formatMoney(kept)}` : ''}
          </Typography.Paragraph>
          {shift && kept == null && (
            <Form.Item
              label="备用金(开班时抽屉内的现金，本班次未记录)"
              name="float"
              rules={[
                { required: true, message: '请输入开班时的备用金' },
                { type: 'number', min: 0, message: '备用金不能为负' },
              ]}
            >
              <InputNumber precision={2} style={{ width: '100%' }} addonBefore="¥" aria-label="备用金" />
            </Form.Item>
          )}
          <Form.Item
            label="实点现金(抽屉内全部现金)"
            name="counted"
            rules={[
              { required: true, message: '请输入清点的现金' },
              { type: 'number', min: 0, message: '现金不能为负' },
            ]}
          >
            <InputNumber precision={2} style={{ width: '100%' }} addonBefore="¥" aria-label="实点现金" />
          </Form.Item>
          <Form.Item label="备注" name="remark">
            <Input maxLength={100} />
          </Form.Item>
          <Typography.Paragraph type="secondary" className="tq-below-0">
            {REFUND_NOTE}
          </Typography.Paragraph>
        </Form>
      )}
    </Modal>
  );
}
