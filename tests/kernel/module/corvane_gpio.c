// SPDX-License-Identifier: GPL-2.0
/*
 * A GPIO chip for the kernel tests: 32 lines that exist only in memory, so
 * that the kernel's own gpiolib and its sysfs interface can be driven under
 * qemu without a board. The chip's lines are numbered from 0, or from the
 * number given with base=N, as the chips of newer kernels are from 512. The
 * state of every line is shown as read-only module parameters, one bit per
 * line, under /sys/module/corvane_gpio/parameters/: requested, outputs, levels.
 *
 * Loaded with hold=N[,N...], the chip itself holds those lines as inputs, as a
 * driver bound to them would, so that exporting one of them is refused.
 *
 * A line that is let go becomes an input at its pull, as the Raspberry Pi's
 * driver leaves it: up on lines 0 to 8, down on the rest, as the BCM2835's
 * pulls are at reset. Loaded with keep_outputs=1, a let-go output stays an
 * output at its level, as that driver leaves it with persist_gpio_outputs=1.
 *
 * The parameter events lists what reached the chip, with the time of each
 * (CLOCK_MONOTONIC, in nanoseconds), so that a test can measure the pauses
 * between one request and the next exactly.
 *
 * Every line has an interrupt of its own, on edges of its level. Writing
 * "LINE LEVEL" to the parameter drive sets what the world outside the chip puts
 * on the line: an input takes that level, and an edge the line's interrupt
 * watches for fires it, as a button on a pin would; an output keeps the level
 * it drives. Loaded with no_irq=N[,N...], those lines have no interrupt, as on
 * a chip whose pins cannot all raise one.
 */
#include <linux/bitops.h>
#include <linux/gpio/consumer.h>
#include <linux/gpio/driver.h>
#include <linux/gpio/machine.h>
#include <linux/irq.h>
#include <linux/irqdomain.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/spinlock.h>
#include <linux/timekeeping.h>
#include <linux/version.h>

#define CORVANE_GPIO_LINES 32
/* The newest events are kept; a test reloads the chip long before this fills.
 */
#define CORVANE_GPIO_EVENTS 64

static unsigned long corvane_requested;
static unsigned long corvane_outputs;
static unsigned long corvane_levels;

struct corvane_event {
	u64 nanoseconds;
	const char *what;
	unsigned int line;
	int level; /* -1 where the event sets no level */
};

static DEFINE_SPINLOCK(corvane_events_lock);
static struct corvane_event corvane_events[CORVANE_GPIO_EVENTS];
static unsigned int corvane_event_count;

static void corvane_gpio_note(const char *what, unsigned int line, int level)
{
	struct corvane_event *event;
	unsigned long flags;

	spin_lock_irqsave(&corvane_events_lock, flags);
	event = &corvane_events[corvane_event_count % CORVANE_GPIO_EVENTS];
	event->nanoseconds = ktime_get_ns();
	event->what = what;
	event->line = line;
	event->level = level;
	corvane_event_count++;
	spin_unlock_irqrestore(&corvane_events_lock, flags);
}

static int corvane_gpio_request(struct gpio_chip *chip, unsigned int offset)
{
	set_bit(offset, &corvane_requested);
	corvane_gpio_note("request", offset, -1);
	return 0;
}

static bool corvane_keep_outputs;
module_param_named(keep_outputs, corvane_keep_outputs, bool, 0444);
MODULE_PARM_DESC(
	keep_outputs,
	"A let-go output stays an output at its level (default: an input)");

static void corvane_gpio_free(struct gpio_chip *chip, unsigned int offset)
{
	clear_bit(offset, &corvane_requested);
	corvane_gpio_note("free", offset, -1);
	if (corvane_keep_outputs && test_bit(offset, &corvane_outputs))
		return;
	clear_bit(offset, &corvane_outputs);
	assign_bit(offset, &corvane_levels, offset <= 8);
}

static int corvane_gpio_get_direction(struct gpio_chip *chip,
				      unsigned int offset)
{
	return test_bit(offset, &corvane_outputs) ? GPIO_LINE_DIRECTION_OUT
						  : GPIO_LINE_DIRECTION_IN;
}

static int corvane_gpio_direction_input(struct gpio_chip *chip,
					unsigned int offset)
{
	clear_bit(offset, &corvane_outputs);
	corvane_gpio_note("input", offset, -1);
	return 0;
}

static void corvane_gpio_assign(unsigned int offset, int value)
{
	assign_bit(offset, &corvane_levels, value);
	corvane_gpio_note("set", offset, !!value);
}

/* Since 6.17 a chip's set answers whether it could. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 17, 0)
static int corvane_gpio_set(struct gpio_chip *chip, unsigned int offset,
			    int value)
{
	corvane_gpio_assign(offset, value);
	return 0;
}
#else
static void corvane_gpio_set(struct gpio_chip *chip, unsigned int offset,
			     int value)
{
	corvane_gpio_assign(offset, value);
}
#endif

static int corvane_gpio_direction_output(struct gpio_chip *chip,
					 unsigned int offset, int value)
{
	assign_bit(offset, &corvane_levels, value);
	set_bit(offset, &corvane_outputs);
	corvane_gpio_note("output", offset, !!value);
	return 0;
}

static int corvane_gpio_get(struct gpio_chip *chip, unsigned int offset)
{
	return test_bit(offset, &corvane_levels);
}

static unsigned int corvane_no_irq[CORVANE_GPIO_LINES];
static unsigned int corvane_no_irq_count;
module_param_array_named(no_irq, corvane_no_irq, uint, &corvane_no_irq_count,
			 0444);
MODULE_PARM_DESC(no_irq, "Lines that have no interrupt");

static struct irq_domain *corvane_irq_domain;
/* Lines whose interrupt is unmasked, and the edges each one fires on. */
static unsigned long corvane_irq_unmasked;
static unsigned int corvane_irq_types[CORVANE_GPIO_LINES];

static void corvane_irq_mask(struct irq_data *data)
{
	clear_bit(irqd_to_hwirq(data), &corvane_irq_unmasked);
}

static void corvane_irq_unmask(struct irq_data *data)
{
	set_bit(irqd_to_hwirq(data), &corvane_irq_unmasked);
}

static int corvane_irq_set_type(struct irq_data *data, unsigned int type)
{
	/* Only edges: a level never changes without a drive, which is an edge.
	 */
	if (type & ~IRQ_TYPE_EDGE_BOTH)
		return -EINVAL;
	WRITE_ONCE(corvane_irq_types[irqd_to_hwirq(data)], type);
	return 0;
}

static struct irq_chip corvane_irq_chip = {
	.name = "corvane-gpio",
	.irq_mask = corvane_irq_mask,
	.irq_unmask = corvane_irq_unmask,
	.irq_set_type = corvane_irq_set_type,
};

static int corvane_irq_map(struct irq_domain *domain, unsigned int irq,
			   irq_hw_number_t hwirq)
{
	irq_set_chip_and_handler(irq, &corvane_irq_chip, handle_simple_irq);
	return 0;
}

static const struct irq_domain_ops corvane_irq_domain_ops = {
	.map = corvane_irq_map,
};

static bool corvane_has_irq(unsigned int offset)
{
	unsigned int i;

	for (i = 0; i < corvane_no_irq_count; i++) {
		if (corvane_no_irq[i] == offset)
			return false;
	}
	return true;
}

static int corvane_gpio_to_irq(struct gpio_chip *chip, unsigned int offset)
{
	unsigned int irq;

	if (!corvane_has_irq(offset))
		return -ENXIO;
	irq = irq_create_mapping(corvane_irq_domain, offset);
	return irq ? irq : -ENXIO;
}

/* "LINE LEVEL": the level the outside puts on the line. */
static int corvane_gpio_drive_set(const char *value,
				  const struct kernel_param *kp)
{
	unsigned int offset, level, type;
	bool was;

	if (sscanf(value, "%u %u", &offset, &level) != 2 ||
	    offset >= CORVANE_GPIO_LINES || level > 1)
		return -EINVAL;
	corvane_gpio_note("drive", offset, level);
	/* An output keeps the level it drives. */
	if (test_bit(offset, &corvane_outputs))
		return 0;
	was = test_bit(offset, &corvane_levels);
	assign_bit(offset, &corvane_levels, level);
	if (was == !!level || !test_bit(offset, &corvane_irq_unmasked))
		return 0;
	type = READ_ONCE(corvane_irq_types[offset]);
	if (type & (level ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING))
		generic_handle_domain_irq_safe(corvane_irq_domain, offset);
	return 0;
}

static const struct kernel_param_ops corvane_gpio_drive_ops = {
	.set = corvane_gpio_drive_set,
};

module_param_cb(drive, &corvane_gpio_drive_ops, NULL, 0200);
MODULE_PARM_DESC(drive,
		 "Drive a line from outside the chip: \"LINE LEVEL\" (0 or 1)");

static struct gpio_chip corvane_gpio_chip = {
	.label = "corvane-gpio",
	.owner = THIS_MODULE,
	.request = corvane_gpio_request,
	.free = corvane_gpio_free,
	.get_direction = corvane_gpio_get_direction,
	.direction_input = corvane_gpio_direction_input,
	.direction_output = corvane_gpio_direction_output,
	.get = corvane_gpio_get,
	.set = corvane_gpio_set,
	.to_irq = corvane_gpio_to_irq,
	.base = 0,
	.ngpio = CORVANE_GPIO_LINES,
};

/* Hexadecimal reads better than decimal when one looks for bit 17 by eye. */
static int corvane_gpio_mask_get(char *buffer, const struct kernel_param *kp)
{
	return sysfs_emit(buffer, "0x%08lx\n",
			  READ_ONCE(*(unsigned long *)kp->arg));
}

static const struct kernel_param_ops corvane_gpio_mask_ops = {
	.get = corvane_gpio_mask_get,
};

module_param_cb(requested, &corvane_gpio_mask_ops, &corvane_requested, 0444);
MODULE_PARM_DESC(requested,
		 "Lines held by a user of the chip, one bit per line");
module_param_cb(outputs, &corvane_gpio_mask_ops, &corvane_outputs, 0444);
MODULE_PARM_DESC(outputs, "Lines set as outputs, one bit per line");
module_param_cb(levels, &corvane_gpio_mask_ops, &corvane_levels, 0444);
MODULE_PARM_DESC(levels, "Level of each line (1 is high), one bit per line");

/* One event a line, oldest first: "NANOSECONDS WHAT LINE [LEVEL]". */
static int corvane_gpio_events_get(char *buffer, const struct kernel_param *kp)
{
	unsigned int first, index;
	unsigned long flags;
	int length = 0;

	spin_lock_irqsave(&corvane_events_lock, flags);
	first = corvane_event_count > CORVANE_GPIO_EVENTS
			? corvane_event_count - CORVANE_GPIO_EVENTS
			: 0;
	for (index = first; index < corvane_event_count; index++) {
		const struct corvane_event *event =
			&corvane_events[index % CORVANE_GPIO_EVENTS];

		length += scnprintf(buffer + length, PAGE_SIZE - length,
				    "%llu %s %u", event->nanoseconds,
				    event->what, event->line);
		if (event->level >= 0)
			length += scnprintf(buffer + length, PAGE_SIZE - length,
					    " %d", event->level);
		length += scnprintf(buffer + length, PAGE_SIZE - length, "\n");
	}
	spin_unlock_irqrestore(&corvane_events_lock, flags);
	return length;
}

static const struct kernel_param_ops corvane_gpio_events_ops = {
	.get = corvane_gpio_events_get,
};

module_param_cb(events, &corvane_gpio_events_ops, NULL, 0444);
MODULE_PARM_DESC(events, "What reached the chip, with when, one event a line");

static int corvane_base;
module_param_named(base, corvane_base, int, 0444);
MODULE_PARM_DESC(base, "Number of the chip's first line (default 0)");

static unsigned int corvane_hold[CORVANE_GPIO_LINES];
static unsigned int corvane_hold_count;
module_param_array_named(hold, corvane_hold, uint, &corvane_hold_count, 0444);
MODULE_PARM_DESC(
	hold,
	"Lines the chip holds for itself from loading on (export is refused)");

static struct gpio_desc *corvane_held[CORVANE_GPIO_LINES];

static void corvane_gpio_release_held(void)
{
	unsigned int i;

	for (i = 0; i < corvane_hold_count; i++) {
		if (!IS_ERR_OR_NULL(corvane_held[i]))
			gpiochip_free_own_desc(corvane_held[i]);
		corvane_held[i] = NULL;
	}
}

static void corvane_gpio_remove_irqs(void)
{
	unsigned int i;

	for (i = 0; i < CORVANE_GPIO_LINES; i++)
		irq_dispose_mapping(irq_find_mapping(corvane_irq_domain, i));
	irq_domain_remove(corvane_irq_domain);
}

static int __init corvane_gpio_init(void)
{
	unsigned int i;
	int status;

	for (i = 0; i < corvane_no_irq_count; i++) {
		if (corvane_no_irq[i] >= CORVANE_GPIO_LINES) {
			pr_err("corvane_gpio: no_irq=%u is no line of the "
			       "chip\n",
			       corvane_no_irq[i]);
			return -EINVAL;
		}
	}
	for (i = 0; i < corvane_hold_count; i++) {
		if (corvane_hold[i] >= CORVANE_GPIO_LINES) {
			pr_err("corvane_gpio: hold=%u is no line of the chip\n",
			       corvane_hold[i]);
			return -EINVAL;
		}
	}
	corvane_irq_domain = irq_domain_create_linear(
		NULL, CORVANE_GPIO_LINES, &corvane_irq_domain_ops, NULL);
	if (!corvane_irq_domain)
		return -ENOMEM;
	corvane_gpio_chip.base = corvane_base;
	status = gpiochip_add_data(&corvane_gpio_chip, NULL);
	if (status) {
		corvane_gpio_remove_irqs();
		return status;
	}
	for (i = 0; i < corvane_hold_count; i++) {
		corvane_held[i] = gpiochip_request_own_desc(
			&corvane_gpio_chip, corvane_hold[i], "corvane-hold",
			GPIO_LOOKUP_FLAGS_DEFAULT, GPIOD_IN);
		if (IS_ERR(corvane_held[i])) {
			status = PTR_ERR(corvane_held[i]);
			pr_err("corvane_gpio: cannot hold line %u: %d\n",
			       corvane_hold[i], status);
			corvane_gpio_release_held();
			gpiochip_remove(&corvane_gpio_chip);
			corvane_gpio_remove_irqs();
			return status;
		}
	}
	return 0;
}

static void __exit corvane_gpio_exit(void)
{
	corvane_gpio_release_held();
	gpiochip_remove(&corvane_gpio_chip);
	corvane_gpio_remove_irqs();
}

module_init(corvane_gpio_init);
module_exit(corvane_gpio_exit);

MODULE_DESCRIPTION("In-memory GPIO chip for Corvane's kernel tests");
MODULE_LICENSE("GPL");
