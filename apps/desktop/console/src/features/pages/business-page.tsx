import { useTranslation } from 'react-i18next';
import { EmptyState } from '@/components/empty-state';

/** A business module's page: its title and an empty state. */
export function BusinessPage({ item }: { item: { key: string; title: string } }) {
  const { t } = useTranslation('nav');
  const title = t(`items.${item.key}`, item.title);
  return (
    <section className="page" data-page={item.key}>
      <h1>{title}</h1>
      <EmptyState title="暂无数据" text={`${title}的内容将显示在这里`} />
    </section>
  );
}
