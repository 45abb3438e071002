import PagePlaceholder from '../PagePlaceholder';

export default function PaymentMethods() {
  return <PagePlaceholder title="支付方式" />;
}
