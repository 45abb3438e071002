import PagePlaceholder from '../PagePlaceholder';

export default function About() {
  return <PagePlaceholder title="关于" />;
}
